/*
 * Routes calls from the desktop interface, by channel, either to backend commands handled by the
 * transport, inference and cloud services, or to the recordings program. Each service's yes, no or
 * silent replies become an answer or a fixed error. Events coming back from the services are
 * screened by DesktopChannelChecks or the relay reader, then passed to the event sink. The last
 * admitted transport state is kept so each new listener gets it at once. Pending Google sign-ins
 * and the model fetch after a backend start are tracked under lock_. The fetch uses a generation
 * counter, so any later start, stop or backend choice cancels an earlier fetch.
 */
#include "channels/desktop/DesktopChannelRouter.hpp"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#include "channels/desktop/DesktopChannelChecks.hpp"
#include "channels/desktop/DesktopExportChannel.hpp"
#include "channels/desktop/DesktopImportChannel.hpp"
#include "channels/desktop/DesktopProgramRestart.hpp"
#include "channels/desktop/DesktopWebAddress.hpp"
#include "channels/relay/DelayedScheduler.hpp"
#include "channels/relay/DesktopChannel.hpp"
#include "channels/relay/DesktopCloudService.hpp"
#include "channels/relay/DesktopInferenceBroker.hpp"
#include "channels/relay/DesktopRecordingsService.hpp"
#include "channels/relay/DesktopRelayFrames.hpp"
#include "channels/relay/DesktopRelayHost.hpp"
#include "channels/relay/DesktopRelayValues.hpp"
#include "channels/relay/DesktopTransportService.hpp"
#include "logging/KavriLog.hpp"
#include "platform/json/JsonReader.hpp"
#include "platform/json/JsonWriter.hpp"
#include "platform/text/Utf8.hpp"

namespace kavri {

namespace {

// Code and sentence of each fixed error, in the order of the router's declarations.
enum class Fixed {
    invalidBackendID,
    unavailable,
    cloudUnavailable,
    commandRejected,
    modelRejected,
    backendRejected,
    recordingsUnavailable,
    recordingsRefused,
    recordingsInvalid,
    storageLow,
    browserNotOpened,
    outlineChanged,
    outputFormatsRefused,
};

struct FixedText {
    const char* code;
    const char* message;
};

// Indexed by the Fixed value in build, so the rows must stay in the same order as the enum.
// Several rows share a code and differ only in their sentence.
constexpr FixedText fixedTexts[] = {
    {"companion_invalid_request", "The backend identifier is invalid."},
    {"companion_backend_unavailable", "The signed companion transport is unavailable."},
    {"openrouter_unavailable", "The cloud transcription service is unavailable."},
    {"companion_command_rejected", "The backend rejected the command in its current state."},
    {"companion_command_rejected", "The model command was rejected."},
    {"companion_command_rejected", "The backend is unknown or not installed."},
    {"recordings_unavailable", "The recordings service did not answer."},
    {"recordings_refused", "The recordings service refused the call."},
    {"recordings_invalid_request", "The call's arguments are not valid."},
    {"capture_storage_low", "Too little free space to record."},
    {"google_browser_not_opened", "The browser did not open for the Google sign-in."},
    {"outline_changed", "The recording reads other notes by now."},
    {"output_formats_refused", "The output formats did not read and were not saved."},
};

DesktopChannelError build(Fixed which) {
    // The cast index is valid only while every Fixed value has a row above.
    const FixedText& text = fixedTexts[static_cast<int>(which)];
    return DesktopChannelError(text.code, text.message);
}

}  // namespace

// Never destroyed: relay reader threads may still answer with them while the program exits.
#define KAVRI_FIXED_ERROR(name)                                                       \
    const DesktopChannelError& DesktopChannelRouter::name() {                         \
        static const auto* const value = new DesktopChannelError(build(Fixed::name)); \
        return *value;                                                                \
    }

// Each expansion defines a router function of that name, so every name here must be both a Fixed
// enumerator and a router declaration.
KAVRI_FIXED_ERROR(invalidBackendID)
KAVRI_FIXED_ERROR(unavailable)
KAVRI_FIXED_ERROR(cloudUnavailable)
KAVRI_FIXED_ERROR(commandRejected)
KAVRI_FIXED_ERROR(modelRejected)
KAVRI_FIXED_ERROR(backendRejected)
KAVRI_FIXED_ERROR(recordingsUnavailable)
KAVRI_FIXED_ERROR(recordingsRefused)
KAVRI_FIXED_ERROR(recordingsInvalid)
KAVRI_FIXED_ERROR(storageLow)
KAVRI_FIXED_ERROR(browserNotOpened)
KAVRI_FIXED_ERROR(outlineChanged)
KAVRI_FIXED_ERROR(outputFormatsRefused)

#undef KAVRI_FIXED_ERROR

namespace {

using Bytes = DesktopChannelRouter::Bytes;
using Reply = DesktopChannelRouter::Reply;
using FlagCommand = void (DesktopTransportService::*)(DesktopTransportService::FlagReply);

// Deeper values than a relay frame carries are not read.
constexpr std::size_t readDepth = DesktopRelayFrames::maximumDepth;

DesktopChannelAnswer failure(const DesktopChannelError& error) {
    return DesktopChannelAnswer::failure(error);
}
DesktopChannelAnswer invalidRequest(const char* message) {
    return failure(DesktopChannelError("companion_invalid_request", message));
}
DesktopChannelAnswer nullResult() {
    return DesktopChannelAnswer::result();
}

// An absent value and a JSON null both count as no arguments.
bool hasArguments(const std::optional<Json>& arguments) {
    return arguments && !arguments->is_null();
}

std::string_view textOf(const Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A JSON text whose top level may be any value; none when it does not read.
std::optional<Json> readFragment(const Bytes& bytes) {
    // Wrapping the bytes in brackets lets any top-level value be read: "null" becomes [null] with
    // one element, while "1,2" becomes [1,2] with two elements and is refused.
    std::string wrapped;
    wrapped.reserve(bytes.size() + 2);
    wrapped += '[';
    wrapped += textOf(bytes);
    wrapped += ']';
    // The extra level allows for the wrapping array, so the value itself can still be readDepth
    // deep.
    auto list = JsonReader::plain(wrapped, readDepth + 1);
    if (!list || list->size() != 1) return std::nullopt;
    return std::move((*list)[0]);
}

// The text of bytes when they are UTF-8.
std::optional<std::string> utf8Text(const std::optional<Bytes>& bytes) {
    if (!bytes) return std::nullopt;
    std::string text(textOf(*bytes));
    if (!utf8::isValid(text)) return std::nullopt;
    return text;
}

// Silence gives unavailable, no gives the caller's error, and yes gives a null result.
void answerFlag(const Reply& reply, std::optional<bool> flag, const DesktopChannelError& no) {
    if (!flag) {
        reply(failure(DesktopChannelRouter::unavailable()));
    } else if (!*flag) {
        reply(failure(no));
    } else {
        reply(nullResult());
    }
}

// The pairing, phone and sign-out commands: yes, no or silence.
const std::map<std::string, FlagCommand, std::less<>>& plainCommands() {
    static const std::map<std::string, FlagCommand, std::less<>> commands = {
        {"openPairingWindow", &DesktopTransportService::openPairingWindow},
        {"closePairingWindow", &DesktopTransportService::closePairingWindow},
        {"confirmCodesMatch", &DesktopTransportService::confirmCodesMatch},
        {"stopPhoneJob", &DesktopTransportService::stopPhoneJob},
        {"googleSignOut", &DesktopTransportService::googleSignOut},
        {"unpairPairedPhone", &DesktopTransportService::unpairPairedPhone},
        {"resumePairedPhone", &DesktopTransportService::resumePairedPhone},
        {"takeOverPhone", &DesktopTransportService::takeOverPhone},
    };
    return commands;
}

using ModelCommand = void (DesktopTransportService::*)(const std::string&,
                                                       DesktopTransportService::FlagReply);
const std::map<std::string, ModelCommand, std::less<>>& modelCommands() {
    static const std::map<std::string, ModelCommand, std::less<>> commands = {
        {"installModel", &DesktopTransportService::installModel},
        {"cancelModelInstall", &DesktopTransportService::cancelModelInstall},
        {"removeModel", &DesktopTransportService::removeModel},
    };
    return commands;
}

// The recordings program's refusal words and the errors they answer; import refusals and
// "unknown" are handled apart.
const std::map<std::string, const DesktopChannelError& (*)(), std::less<>>& refusalErrors() {
    static const std::map<std::string, const DesktopChannelError& (*)(), std::less<>> errors = {
        {"invalid", &DesktopChannelRouter::recordingsInvalid},
        {"refused", &DesktopChannelRouter::recordingsRefused},
        {"storage_low", &DesktopChannelRouter::storageLow},
        {"outline_changed", &DesktopChannelRouter::outlineChanged},
        {"openrouter_unavailable", &DesktopChannelRouter::cloudUnavailable},
        {"output_formats_refused", &DesktopChannelRouter::outputFormatsRefused},
    };
    return errors;
}

// A refusal is looked up in this order: "unknown" means not implemented, then the mapped words,
// then the import refusal words, which are passed on as their own code. Anything else reads as
// unavailable.
DesktopChannelAnswer recordingsAnswer(const std::optional<Bytes>& bytes,
                                      const std::optional<std::string>& refusal) {
    if (refusal) {
        if (*refusal == "unknown") return DesktopChannelAnswer::notImplemented();
        const auto& errors = refusalErrors();
        if (auto found = errors.find(*refusal); found != errors.end()) {
            return failure(found->second());
        }
        if (DesktopImportChannel::refusals().contains(*refusal)) {
            return failure(DesktopChannelError(*refusal, "The file was not imported."));
        }
        return failure(DesktopChannelRouter::recordingsUnavailable());
    }
    // Result bytes that do not read as JSON are reported as unavailable, just as missing bytes
    // are.
    auto value = bytes ? readFragment(*bytes) : std::nullopt;
    if (!value) return failure(DesktopChannelRouter::recordingsUnavailable());
    if (value->is_null()) return nullResult();
    return DesktopChannelAnswer::result(std::move(*value));
}

// A state of 1 reads as stored and 2 as rejected; every other number reads as missing.
const char* keyStateName(std::int64_t state) {
    switch (state) {
        case 1:
            return "stored";
        case 2:
            return "rejected";
        default:
            return "missing";
    }
}

const std::string& idleState() {
    static const std::string state = R"({"state":"idle"})";
    return state;
}
const std::string& unavailableState() {
    static const std::string state = R"({"state":"backend_unavailable"})";
    return state;
}

}  // namespace

// A missing browser opener becomes a no-op, and a missing scheduler becomes the shared delayed
// scheduler. The latest state starts as idle, so a listener that joins before any transport event
// still gets a state.
DesktopChannelRouter::DesktopChannelRouter(Services services,
                                           std::weak_ptr<DesktopChannelEventSink> events,
                                           OpenBrowser openBrowser, Schedule schedule,
                                           std::string signInHost)
    : services_(std::move(services)),
      events_(std::move(events)),
      openBrowser_(openBrowser ? std::move(openBrowser) : [](const std::string&) {}),
      schedule_(schedule ? std::move(schedule) : defaultSchedule()),
      signInHost_(std::move(signInHost)),
      latestState_(idleState()) {}

std::shared_ptr<DesktopChannelRouter> DesktopChannelRouter::make(
    Services services, std::weak_ptr<DesktopChannelEventSink> events, OpenBrowser openBrowser,
    Schedule schedule, std::string signInHost) {
    // All four services are required because the handlers dereference them without checks.
    if (!services.transport || !services.inference || !services.cloud || !services.recordings) {
        throw std::invalid_argument("the channel router needs all four services");
    }
    // The router is always owned by a shared_ptr, which shared_from_this and weak_from_this in the
    // handlers require.
    return std::shared_ptr<DesktopChannelRouter>(
        new DesktopChannelRouter(std::move(services), std::move(events), std::move(openBrowser),
                                 std::move(schedule), std::move(signInHost)));
}

DesktopChannelRouter::Schedule DesktopChannelRouter::defaultSchedule() {
    // Fractional seconds are converted to the scheduler clock's duration before the work is
    // queued.
    return [](double seconds, std::function<void()> work) {
        DelayedScheduler::shared().after(
            std::chrono::duration_cast<DelayedScheduler::Clock::duration>(
                std::chrono::duration<double>(seconds)),
            std::move(work));
    };
}

std::string DesktopChannelRouter::defaultSignInHost() {
    return std::string(DesktopWebAddress::googleSignInHost);
}

void DesktopChannelRouter::start(const std::shared_ptr<DesktopRelayHost>& host,
                                 std::shared_ptr<DesktopChannelRouter> router,
                                 std::function<void()> onEnd) {
    // Both handlers hold the router strongly, so the router lives as long as the host keeps them;
    // the third handler ignores its input.
    host->start(
        [router](const std::string& channel, const std::string& method,
                 std::optional<Json> arguments, DesktopRelayHost::Reply reply) {
            router->handle(channel, method, arguments, std::move(reply));
        },
        [router](const std::string& channel, std::optional<Json> arguments) {
            return router->listen(channel, arguments);
        },
        [](const std::string&) {}, std::move(onEnd));
}

void DesktopChannelRouter::handle(const std::string& channel, const std::string& method,
                                  const std::optional<Json>& arguments, Reply reply) {
    if (channel == DesktopChannel::backend) {
        backend(method, arguments, std::move(reply));
    } else if (channel == DesktopChannel::recordings) {
        recordingsCall(method, arguments, std::move(reply));
    } else {
        reply(DesktopChannelAnswer::notImplemented());
    }
}

void DesktopChannelRouter::backend(const std::string& method, const std::optional<Json>& arguments,
                                   Reply reply) {
    // The order of the checks below matters. Argument-taking commands come first, then the
    // backend-ID commands, then the on-demand fetches, which are tried only without arguments,
    // then the Google account. After those, any arguments are refused before the plain commands
    // are tried.
    if (method == "setRecordingActive") {
        if (!arguments || !arguments->is_boolean()) {
            reply(invalidRequest("The recording state is missing."));
            return;
        }
        const bool active = arguments->get<bool>();
        // Both services learn the recording state before the reply is sent.
        services_.transport->setRecordingActive(active);
        services_.inference->setRecordingActive(active);
        reply(DesktopChannelAnswer::result(Json(true)));
        return;
    }
    if (method == "storeOpenRouterKey") {
        storeOpenRouterKey(arguments, reply);
        return;
    }
    // The key's other two calls do not look at their arguments.
    if (keyCommand(method, reply)) return;
    const bool chooses = method == "selectTranscriptionBackend";
    const auto model = modelCommands().find(method);
    // Selection and the three model commands all take a single backend-ID string argument.
    if (chooses || model != modelCommands().end()) {
        if (!arguments || !arguments->is_string() ||
            !DesktopChannelChecks::isBackendID(arguments->get_ref<const std::string&>())) {
            reply(failure(invalidBackendID()));
            return;
        }
        const std::string backendID = arguments->get<std::string>();
        if (chooses) {
            auto self = shared_from_this();
            services_.inference->selectTranscriptionBackend(
                backendID, [self, backendID, reply](std::optional<bool> chosen) {
                    if (!chosen || !*chosen) {
                        answerFlag(reply, chosen, backendRejected());
                        return;
                    }
                    // A successful choice cancels any pending post-start fetch, then fetches only
                    // the chosen transcription model.
                    self->endStartFetch();
                    self->services_.transport->fetchMissingModels({{"transcription", backendID}});
                    reply(nullResult());
                });
        } else {
            ((*services_.transport).*(model->second))(backendID, [reply](std::optional<bool> done) {
                answerFlag(reply, done, modelRejected());
            });
        }
        return;
    }
    // An on-demand method sent with arguments skips this step and is then refused as a command
    // with arguments.
    if (!hasArguments(arguments) && answerOnDemand(method, reply)) return;
    if (method == "googleDriveAccount") {
        googleAccount(arguments, reply);
        return;
    }
    if (hasArguments(arguments)) {
        reply(invalidRequest("Backend commands do not accept arguments."));
        return;
    }
    if (!answerCommand(method, reply)) reply(DesktopChannelAnswer::notImplemented());
}

// The methods without arguments that fetch something; false when method is none of them.
bool DesktopChannelRouter::answerOnDemand(const std::string& method, const Reply& reply) {
    // The snapshot is answered as a JSON string holding its raw text, not as parsed JSON. It also
    // ends the start fetch and fetches the active models it lists.
    if (method == "transcriptionBackends") {
        auto self = shared_from_this();
        services_.inference->transcriptionBackends([self, reply](std::optional<Bytes> snapshot) {
            auto text = utf8Text(snapshot);
            if (!text) {
                reply(failure(unavailable()));
                return;
            }
            self->endStartFetch();
            self->services_.transport->fetchMissingModels(activeByStage(*snapshot));
            reply(DesktopChannelAnswer::result(Json(std::move(*text))));
        });
    } else if (method == "computerScore" || method == "checkComputerScore") {
        services_.inference->computerScore(
            method == "checkComputerScore", [reply](std::optional<Bytes> score) {
                auto text = utf8Text(score);
                reply(text ? DesktopChannelAnswer::result(Json(std::move(*text)))
                           : failure(unavailable()));
            });
    } else if (method == "followModelInstall") {
        // A present but invalid install event answers a null result rather than an error.
        services_.transport->followModelInstall([reply](std::optional<std::string> event) {
            if (!event) {
                reply(failure(unavailable()));
            } else if (DesktopChannelChecks::isModelInstallEvent(*event)) {
                reply(DesktopChannelAnswer::result(Json(std::move(*event))));
            } else {
                reply(nullResult());
            }
        });
    } else if (method == "browserNotOpened") {
        // Ends every pending sign-in with the browser-not-opened error.
        endBrowserSignIns(reply);
    } else if (method == "backendAtRest" || method == "credentialSelfCheck") {
        auto answer = [reply](std::optional<bool> flag) {
            reply(flag ? DesktopChannelAnswer::result(Json(*flag)) : failure(unavailable()));
        };
        if (method == "backendAtRest") {
            services_.transport->backendAtRest(answer);
        } else {
            services_.transport->credentialSelfCheck(answer);
        }
    } else {
        return false;
    }
    return true;
}

// The commands taken only without arguments; false when method is none of them.
bool DesktopChannelRouter::answerCommand(const std::string& method, const Reply& reply) {
    auto flagAnswer = [reply](std::optional<bool> done) {
        answerFlag(reply, done, commandRejected());
    };
    if (method == "startBackend") {
        startBackend(reply);
    } else if (method == "stopBackend") {
        endStartFetch();
        services_.transport->stopBackend(flagAnswer);
    } else if (method == "deleteAllData" || method == "forgetPairedPhone") {
        // Both destructive commands first clear all recordings, and run the transport command only
        // if that succeeds.
        const FlagCommand command = method == "deleteAllData"
                                        ? &DesktopTransportService::deleteAllData
                                        : &DesktopTransportService::forgetPairedPhone;
        auto self = shared_from_this();
        clearRecordingsThen(
            [self, command, flagAnswer] { ((*self->services_.transport).*command)(flagAnswer); },
            reply);
    } else if (auto found = plainCommands().find(method); found != plainCommands().end()) {
        ((*services_.transport).*(found->second))(flagAnswer);
    } else {
        return false;
    }
    return true;
}

void DesktopChannelRouter::clearRecordingsThen(std::function<void()> next, const Reply& reply) {
    // The recordings program takes an empty JSON object as its argument.
    const std::string emptyObject = "{}";
    services_.recordings->call("deleteAllRecordings", Bytes(emptyObject.begin(), emptyObject.end()),
                               [next = std::move(next), reply](std::optional<Bytes> result,
                                                               std::optional<std::string> refusal) {
                                   // On success, next runs the transport command, whose own reply
                                   // answers the call; failures answer here.
                                   if (result) {
                                       next();
                                   } else if (refusal == "refused") {
                                       reply(failure(recordingsRefused()));
                                   } else {
                                       reply(failure(recordingsUnavailable()));
                                   }
                               });
}

// The key's calls that take no key; false when method is neither.
bool DesktopChannelRouter::keyCommand(const std::string& method, const Reply& reply) {
    // The numeric key state is mapped to a word by keyStateName.
    if (method == "openRouterKeyState") {
        services_.cloud->keyState([reply](std::optional<std::int64_t> state) {
            reply(state ? DesktopChannelAnswer::result(Json(keyStateName(*state)))
                        : failure(cloudUnavailable()));
        });
    } else if (method == "removeOpenRouterKey") {
        services_.cloud->removeKey(keyAnswer(true, reply));
    } else {
        return false;
    }
    return true;
}

void DesktopChannelRouter::storeOpenRouterKey(const std::optional<Json>& arguments,
                                              const Reply& reply) {
    if (!arguments || !arguments->is_string()) {
        reply(invalidRequest("The key is missing."));
        return;
    }
    services_.cloud->storeKey(arguments->get_ref<const std::string&>(), keyAnswer(false, reply));
}

std::function<void(std::optional<bool>)> DesktopChannelRouter::keyAnswer(bool removes,
                                                                         const Reply& reply) {
    auto self = shared_from_this();
    // Silence gives cloud unavailable and a refused change answers false. Only a stored or removed
    // key goes on to notify the recordings program.
    return [self, reply, removes](std::optional<bool> done) {
        if (!done) {
            reply(failure(cloudUnavailable()));
        } else if (!*done) {
            reply(DesktopChannelAnswer::result(Json(false)));
        } else {
            self->keyChanged(removes, reply);
        }
    };
}

// Tells the recordings program, which tells the phone, then answers true either way.
void DesktopChannelRouter::keyChanged(bool removed, const Reply& reply) {
    // removed tells the recordings program which change happened: true for a removal, false for a
    // newly stored key.
    const std::string change = removed ? R"({"removed":true})" : R"({"removed":false})";
    services_.recordings->call(
        "openRouterKeyChanged", Bytes(change.begin(), change.end()),
        [reply](std::optional<Bytes> result, std::optional<std::string>) {
            if (!result) {
                KavriLog::warning("openrouter", "the key change was not recorded for the phone");
            }
            // The reply is true even when the recordings program did not take the change; that
            // case is only logged.
            reply(DesktopChannelAnswer::result(Json(true)));
        });
}

void DesktopChannelRouter::googleAccount(const std::optional<Json>& arguments, const Reply& reply) {
    // The arguments must be exactly one key, "interactive", holding a Boolean.
    const bool oneFlag = arguments && arguments->is_object() && arguments->size() == 1 &&
                         arguments->contains("interactive") &&
                         (*arguments)["interactive"].is_boolean();
    if (!oneFlag) {
        reply(invalidRequest("Google needs one interactive flag."));
        return;
    }
    if ((*arguments)["interactive"].get<bool>()) {
        beginSignIn(reply);
        return;
    }
    // A non-interactive call only reads the account state, passed through googleAnswer.
    services_.transport->googleAccountState([reply](std::optional<std::string> state) {
        auto answer = state ? DesktopChannelChecks::googleAnswer(*state) : std::nullopt;
        reply(answer ? DesktopChannelAnswer::result(std::move(*answer)) : failure(unavailable()));
    });
}

void DesktopChannelRouter::beginSignIn(const Reply& reply) {
    std::int64_t number = 0;
    {
        MutexLock guard(lock_);
        // Each sign-in gets a new number, and its reply is parked under that number. Whichever
        // path takes the number first answers it, so each reply is called at most once.
        number = ++signInCount_;
        signIns_.emplace(number, reply);
    }
    auto self = shared_from_this();
    services_.transport->beginGoogleSignIn([self, number](std::optional<std::string> address) {
        // An address that is missing or is not a secure page of signInHost_ ends the sign-in
        // without opening the browser.
        if (!address || !DesktopWebAddress::isSecurePage(*address, self->signInHost_)) {
            if (auto kept = self->takeSignIn(number)) (*kept)(failure(unavailable()));
            return;
        }
        self->openBrowser_(*address);
        self->services_.transport->finishGoogleSignIn([self,
                                                       number](std::optional<std::string> text) {
            auto kept = self->takeSignIn(number);
            // The sign-in was already ended, for example by endBrowserSignIns, so this late result
            // is dropped.
            if (!kept) return;
            auto answer = text ? DesktopChannelChecks::googleAnswer(*text) : std::nullopt;
            if (!answer) {
                (*kept)(failure(unavailable()));
                return;
            }
            const auto ended = answer->find("signInEnded");
            // A string "signInEnded" means no account: "timed_out" gives the timeout error, and
            // any other word gives not completed.
            if (ended != answer->end() && ended->is_string()) {
                (*kept)(
                    *ended == "timed_out"
                        ? failure(DesktopChannelError(
                              "google_sign_in_timed_out",
                              "The Google sign-in stopped before the browser returned."))
                        : failure(DesktopChannelError("google_sign_in_not_completed",
                                                      "The Google sign-in returned no account.")));
                return;
            }
            (*kept)(DesktopChannelAnswer::result(std::move(*answer)));
        });
    });
}

std::optional<Reply> DesktopChannelRouter::takeSignIn(std::int64_t number) {
    MutexLock guard(lock_);
    auto found = signIns_.find(number);
    if (found == signIns_.end()) return std::nullopt;
    // The reply is moved out and erased under the lock, so two racing paths cannot both get it.
    Reply kept = std::move(found->second);
    signIns_.erase(found);
    return kept;
}

void DesktopChannelRouter::endBrowserSignIns(const Reply& reply) {
    std::map<std::int64_t, Reply> pending;
    {
        MutexLock guard(lock_);
        // The pending replies are swapped out under the lock and answered after it is released.
        pending.swap(signIns_);
    }
    for (auto& [number, kept] : pending) kept(failure(browserNotOpened()));
    reply(nullResult());
}

void DesktopChannelRouter::startBackend(const Reply& reply) {
    auto self = shared_from_this();
    services_.transport->startBackend([self, reply](std::optional<bool> started) {
        // Only a successful start opens a new fetch generation. The reply is sent after the first
        // attempt has been made, whatever the outcome.
        if (started && *started) {
            std::int64_t generation = 0;
            {
                MutexLock guard(self->lock_);
                generation = ++self->startFetch_;
                self->startFetchWaits_ = true;
            }
            self->attemptStartFetch(generation, 0);
        }
        answerFlag(reply, started, commandRejected());
    });
}

void DesktopChannelRouter::attemptStartFetch(std::int64_t generation, int retries) {
    {
        MutexLock guard(lock_);
        // The attempt stops if a later start, a stop or a choice has moved the generation on, or
        // if the fetch has already ended.
        if (!startFetchWaits_ || startFetch_ != generation) return;
    }
    // A weak reference, so a slow inference reply does not keep the router alive.
    std::weak_ptr<DesktopChannelRouter> weak = weak_from_this();
    services_.inference->transcriptionBackends(
        [weak, generation, retries](std::optional<Bytes> snapshot) {
            if (auto self = weak.lock()) self->startFetchAnswered(generation, retries, snapshot);
        });
}

void DesktopChannelRouter::startFetchAnswered(std::int64_t generation, int retries,
                                              const std::optional<Bytes>& snapshot) {
    if (snapshot) {
        {
            MutexLock guard(lock_);
            // Checked again under the lock, because the generation may have moved while the
            // request was in flight; only one answer per generation triggers the fetch.
            if (!startFetchWaits_ || startFetch_ != generation) return;
            startFetchWaits_ = false;
        }
        services_.transport->fetchMissingModels(activeByStage(*snapshot));
        return;
    }
    // With startFetchRetries equal to N, the attempts run with retries 0 to N, N + 1 tries in all.
    // Each retry waits DesktopProgramRestart::wait(retries + 1).
    if (retries < startFetchRetries) {
        std::weak_ptr<DesktopChannelRouter> weak = weak_from_this();
        schedule_(DesktopProgramRestart::wait(retries + 1), [weak, generation, retries] {
            if (auto self = weak.lock()) self->attemptStartFetch(generation, retries + 1);
        });
        return;
    }
    {
        MutexLock guard(lock_);
        // Checked again, so a superseded generation does not log.
        if (!startFetchWaits_ || startFetch_ != generation) return;
        startFetchWaits_ = false;
    }
    KavriLog::warning("models",
                      "the start fetched no models: the inference program never "
                      "answered in " +
                          std::to_string(retries) +
                          " tries; the next listing or choice fetches them");
}

void DesktopChannelRouter::endStartFetch() {
    MutexLock guard(lock_);
    // Raising the generation cancels attempts still scheduled or in flight, not just the current
    // wait.
    ++startFetch_;
    startFetchWaits_ = false;
}

void DesktopChannelRouter::recordingsCall(const std::string& method,
                                          const std::optional<Json>& arguments, Reply reply) {
    // Export methods share this channel's names but are not answered here.
    if (DesktopExportChannel::methods().contains(method)) {
        reply(DesktopChannelAnswer::notImplemented());
        return;
    }
    // The recordings program reads every call's arguments as an object.
    const Json object = arguments && arguments->is_object() ? *arguments : Json::object();
    std::string text;
    try {
        const Json encoded = DesktopRelayValues::encode(object);
        // A non-object encoding is thrown as a write error, so it takes the same invalid-request
        // path.
        if (!encoded.is_object()) throw JsonWriteError(JsonWriteError::Case::unsupportedValue);
        text = JsonWriter::plain(encoded);
    } catch (const JsonWriteError&) {
        KavriLog::error("recordings", method + ": its arguments cannot be passed on");
        reply(failure(recordingsInvalid()));
        return;
    }
    services_.recordings->call(
        method, Bytes(text.begin(), text.end()),
        [reply](std::optional<Bytes> result, std::optional<std::string> refusal) {
            reply(recordingsAnswer(result, refusal));
        });
}

std::optional<DesktopChannelError> DesktopChannelRouter::listen(
    const std::string& channel, const std::optional<Json>& arguments) {
    // Other channels need no setup here and report no error.
    if (channel != DesktopChannel::backendEvents) return std::nullopt;
    if (hasArguments(arguments))
        return DesktopChannelError("companion_invalid_request",
                                   "Backend events do not accept arguments.");
    auto sink = events_.lock();
    if (!sink) return std::nullopt;
    std::string state;
    {
        MutexLock guard(lock_);
        // Copied under the lock and emitted after it is released; the new listener gets the latest
        // state at once.
        state = latestState_;
    }
    sink->emit(Json(std::move(state)), std::string(DesktopChannel::backendEvents));
    return std::nullopt;
}

void DesktopChannelRouter::emit(const std::optional<Json>& value, std::string_view channel) {
    if (auto sink = events_.lock()) sink->emit(value, std::string(channel));
}

void DesktopChannelRouter::transportStateChanged(const std::string& event) {
    // Any event that is not content-free is replaced by backend_unavailable, so unchecked text
    // never reaches the interface or latestState_.
    const std::string& state =
        DesktopChannelChecks::isContentFreeEvent(event) ? event : unavailableState();
    {
        MutexLock guard(lock_);
        latestState_ = state;
    }
    // The state is emitted as a JSON string holding the event text.
    emit(Json(state), DesktopChannel::backendEvents);
}

void DesktopChannelRouter::modelInstallChanged(const std::string& event) {
    // Events that fail the check are dropped silently.
    if (DesktopChannelChecks::isModelInstallEvent(event)) {
        emit(Json(event), DesktopChannel::modelInstallEvents);
    }
}

void DesktopChannelRouter::recordingsChanged(
    const std::optional<std::vector<std::string>>& recordingIDs) {
    Json event = {{"type", "recordingsChanged"}};
    // Without identifiers, the event carries only its type.
    if (recordingIDs) event["recordingIds"] = *recordingIDs;
    emit(event, DesktopChannel::recordingsEvents);
}

void DesktopChannelRouter::recordingsAudioEvent(const Bytes& bytes) {
    auto event = JsonReader::plain(textOf(bytes), readDepth);
    // Texts that are not an object with a string "type" are dropped; every other object is
    // forwarded, whatever its type.
    if (!event || !event->is_object()) return;
    const auto type = event->find("type");
    if (type == event->end() || !type->is_string()) return;
    const std::string& kind = type->get_ref<const std::string&>();
    std::optional<bool> active;
    if (kind == "captureStarted") active = true;
    // Only the three capture types change the recording state; it is sent to both services before
    // the event is emitted.
    if (kind == "captureStopped" || kind == "captureFailure") active = false;
    if (active) {
        services_.transport->setRecordingActive(*active);
        services_.inference->setRecordingActive(*active);
    }
    emit(*event, DesktopChannel::recordingsEvents);
}

std::map<std::string, std::string> DesktopChannelRouter::activeByStage(const Bytes& snapshot) {
    std::map<std::string, std::string> stages;
    const auto value = JsonReader::plain(textOf(snapshot), readDepth);
    if (!value || !value->is_object()) return stages;
    // A top-level "active" string names the transcription model. A model entry whose purpose is
    // "transcription" overwrites it below.
    if (const auto active = value->find("active"); active != value->end() && active->is_string()) {
        stages["transcription"] = active->get<std::string>();
    }
    const auto models = value->find("models");
    if (models == value->end() || !models->is_array()) return stages;
    const bool allObjects = std::all_of(models->begin(), models->end(),
                                        [](const Json& model) { return model.is_object(); });
    // If any entry is not an object, only the top-level choice is kept.
    if (!allObjects) return stages;
    for (const Json& model : *models) {
        const auto active = model.find("active");
        const auto purpose = model.find("purpose");
        const auto id = model.find("id");
        if (active == model.end() || !active->is_boolean() || !active->get<bool>()) continue;
        if (purpose == model.end() || !purpose->is_string()) continue;
        if (id == model.end() || !id->is_string()) continue;
        // Example: [{"active":true,"purpose":"speakers","id":"x"}] maps speakers to x; a later
        // active entry with the same purpose overwrites an earlier one.
        stages[purpose->get<std::string>()] = id->get<std::string>();
    }
    return stages;
}

}  // namespace kavri
