#pragma once
// For end-to-end tests and benchmarks: Kavri installed as a person would have it, in scratch
// folders. The programs folder holds the built kavri with its library, the four service
// programs and the launcher, whisper.cpp's real whisper-cli and the language identifier's
// stand-in with their program manifest (or is the programs folder of an installation that
// cmake --install made); the XDG data, cache, config and runtime folders lie in
// a scratch home; the stand-in whisper model and a language identifier package are installed
// in the models folder and named in the inference program's test catalog. start() runs kavri,
// which starts every service; the test plays the person on kavri's standard input and output
// (one JSON line each way, see src/programs/kavri/main.cpp). The test environment carries only
// loopback phone ports, the catalog, no busy probe and, when set, the cloud base and the copy
// hold. Failures throw std::runtime_error carrying every program's log. Test and benchmark
// use only; one thread uses an object.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "backend/host/CompanionApplicationSupportLayout.hpp"
#include "channels/relay/DesktopChannel.hpp"
#include "platform/errors/SystemError.hpp"
#include "platform/json/Json.hpp"
#include "platform/system/PeerIdentity.hpp"
#include "platform/system/ProcessHandle.hpp"
#include "platform/system/TcpSockets.hpp"
#include "platform/testing/ChildProgram.hpp"
#include "platform/testing/ScratchFolder.hpp"
#include "programs/kavri-inference/testing/InferenceTestInstall.hpp"
#include "programs/testing/TestPhone.hpp"

namespace kavri::testing {

class KavriInstallation {
  public:
    using Clock = std::chrono::steady_clock;
    // Only a hang runs into it: the sanitizer builds of five programs start in seconds.
    static constexpr auto patience = std::chrono::seconds(60);
    static constexpr const char* services[] = {"kavri-transport", "kavri-recordings",
                                               "kavri-inference", "kavri-cloud"};

    // whisperCli: the real whisper-cli (testing::builtWhisperCli); audioContext: the stand-in
    // model's (whisperTestModelBytes).
    explicit KavriInstallation(const std::filesystem::path& whisperCli,
                               std::int32_t audioContext = 250)
        : programFolder(programs.path()) {
        // The programs sit in the build folder: this program's folder (tests) or the one above it
        // (benchmarks).
        auto built = ownProgramFolder();
        if (!std::filesystem::exists(built / "kavri")) built = built.parent_path();
        for (const char* name : {"kavri", "libkavri.so", "kavri-launcher", "kavri-transport",
                                 "kavri-recordings", "kavri-inference", "kavri-cloud"}) {
            placeProgram(built / name, programFolder, name);
        }
        layOutInferenceRuntime(programFolder, whisperCli, built / "kavri-test-client");
        layOutData(audioContext);
    }

    // Kavri as an installation laid out its programs folder (every program, whisper-cli and
    // the program manifest); only the data folders and model packages are made here.
    struct Installed {
        std::filesystem::path programs;
    };
    explicit KavriInstallation(const Installed& installed, std::int32_t audioContext = 250)
        : programFolder(installed.programs) {
        layOutData(audioContext);
    }

    ~KavriInstallation() { stop(); }

    // Set before start: the cloud program's stand-in service ("http://127.0.0.1:<port>"), the
    // file whose presence holds a recording copy before its second piece, and the file whose
    // presence ends the transport half-way through a deletion of the person's data.
    std::optional<std::string> cloudBase;
    std::optional<std::filesystem::path> copyHold;
    std::optional<std::filesystem::path> stopDeletion;
    // Set before start: variables laid over kavri's environment last (none removes one).
    std::map<std::string, std::optional<std::string>> environmentChanges;
    // The text of every backend event printed so far, in order.
    std::vector<std::string> backendEventTexts;

    // Runs kavri and returns at once.
    void launch() {
        kavri_ = std::make_unique<ChildProgram>(programFolder / "kavri", std::vector<std::string>{},
                                                environment());
    }
    // Stops reading kavri's output, as an interface that is busy or frozen, or reads it again.
    void readOutput(bool reading) { kavri_->readOutput(reading); }
    // Writes lines on kavri's input in one go, as a person pastes them.
    void paste(const std::vector<Json>& lines) {
        std::string text;
        for (const auto& line : lines) text += line.dump() + "\n";
        text.pop_back();  // writeLine ends the last line
        kavri_->writeLine(text);
    }

    // Starts kavri and waits until the backend channel answers; the backend events are
    // listened to from then on.
    void start() {
        launch();
        const auto deadline = Clock::now() + patience;
        for (const char* service : services) {
            const auto socket = runtime / "kavri" / (std::string(service) + ".sock");
            while (!std::filesystem::exists(socket) && Clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));  // made on its own
            }
        }
        while (!backend("backendAtRest").contains("result") && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the bridge connects
        }
        call(std::string(DesktopChannel::backendEvents), "listen");
    }

    // Another kavri of this installation with the arguments and the environment start() gives
    // (beside the one it runs, if any); the caller awaits its end.
    std::unique_ptr<ChildProgram> startCopy(const std::vector<std::string>& arguments = {}) const {
        return std::make_unique<ChildProgram>(programFolder / "kavri", arguments, environment());
    }

    // Ends kavri and then its services (killed rather than left to notice kavri's end: the
    // scratch folders go with them) and waits until every one has ended.
    void stop() {
        if (!kavri_) return;
        // Held while they are kavri's unreaped children: the handles name them and no other.
        std::vector<ProcessHandle> running;
        for (const auto& [name, pid] : children()) {
            if (auto handle = ProcessHandle::open(pid)) running.push_back(std::move(*handle));
        }
        kavri_->writeLine(
            Json{{"channel", std::string(DesktopChannel::window)}, {"method", "quit"}}.dump());
        kavri_->exitStatus(patience);
        kavri_.reset();
        for (const auto& service : running) {
            service.signal(SIGKILL);
            service.waitForEnd(std::chrono::duration_cast<std::chrono::milliseconds>(patience));
        }
    }

    // Sends signal to kavri alone, its input still open. Answers kavri's exit status when kavri
    // and every service it ran have ended within bound; none when one still ran by then (it is
    // killed).
    std::optional<int> endBySignal(int signal, std::chrono::milliseconds bound) {
        if (!kavri_) return std::nullopt;
        std::vector<ProcessHandle> running;
        for (const auto& [name, pid] : children()) {
            if (auto handle = ProcessHandle::open(pid)) running.push_back(std::move(*handle));
        }
        const auto deadline = Clock::now() + bound;
        if (auto handle = ProcessHandle::open(kavri_->pid())) handle->signal(signal);
        auto status = kavri_->exitStatus(bound);
        kavri_.reset();
        for (const auto& service : running) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::max(deadline - Clock::now(), Clock::duration::zero()));
            if (service.waitForEnd(left)) continue;
            status.reset();
            service.signal(SIGKILL);
            service.waitForEnd(std::chrono::duration_cast<std::chrono::milliseconds>(patience));
        }
        return status;
    }

    // Ends kavri's input; answers whether kavri still runs half a second later (it serves on).
    bool servesOnWithoutInput() {
        if (!kavri_) return false;
        kavri_->closeInput();
        return !kavri_->exitStatus(std::chrono::milliseconds(500)).has_value();
    }

    // The reply line of one message of the interface, written alone: nothing more is written
    // while the reply is awaited (a line without "result" when none came within bound).
    Json call(const std::string& channel, const std::string& method,
              const Json& arguments = nullptr, ChildProgram::Duration bound = patience) {
        Json line = {{"channel", channel}, {"method", method}};
        if (!arguments.is_null()) line["arguments"] = arguments;
        kavri_->writeLine(line.dump());
        const auto deadline = Clock::now() + bound;
        while (const auto printed =
                   nextLine(std::max(deadline - Clock::now(), Clock::duration{}))) {
            if (printed->value("reply", "") == channel && printed->value("method", "") == method) {
                return *printed;
            }
            lines_.push_back(*printed);
        }
        return Json{{"reply", channel}, {"method", method}, {"silent", true}};
    }
    // Writes a call alone and answers every line printed before its reply, in order (also kept
    // for backendEvent); none when the reply did not come within the bound.
    std::optional<std::vector<Json>> linesBefore(const std::string& channel,
                                                 const std::string& method) {
        const auto before = lines_.size();
        if (!call(channel, method).contains("result")) return std::nullopt;
        return std::vector<Json>(lines_.begin() + static_cast<std::ptrdiff_t>(before),
                                 lines_.end());
    }
    Json backend(const std::string& method, const Json& arguments = nullptr) {
        return call(std::string(DesktopChannel::backend), method, arguments);
    }
    // The result of a backend call that must succeed (a command's is null). Throws
    // std::runtime_error, with every log, when it answers anything else.
    Json backendResult(const std::string& method, const Json& arguments = nullptr) {
        const auto reply = backend(method, arguments);
        if (!reply.contains("result")) {
            throw std::runtime_error(method + " answered " + reply.dump() + "\n" + logs());
        }
        return reply.at("result");
    }
    // A backend command that must succeed (std::runtime_error otherwise).
    void command(const std::string& method, const Json& arguments = nullptr) {
        backendResult(method, arguments);
    }

    // The next backend event (a JSON object) whose "state" is state; others are passed over.
    std::optional<Json> backendEvent(const std::string& state) {
        const std::string channel(DesktopChannel::backendEvents);
        return nextMatching([&](const Json& line) -> std::optional<Json> {
            if (line.value("channel", "") != channel || !line.contains("result") ||
                !line.at("result").is_string()) {
                return std::nullopt;
            }
            auto event = Json::parse(line.at("result").get<std::string>(), nullptr, false);
            if (event.is_object() && event.value("state", "") == state) return event;
            return std::nullopt;
        });
    }
    // The next error the host sent on channel (its "error" object); other lines are passed over.
    std::optional<Json> channelError(const std::string& channel) {
        return nextMatching([&](const Json& line) -> std::optional<Json> {
            if (line.value("channel", "") != channel || !line.contains("error"))
                return std::nullopt;
            return line.at("error");
        });
    }

    // Pairs phone as the person does it in the app: opens the pairing window, waits for the
    // code to be shown and confirms that it matches; answers the computer's last message, once
    // the app was told "confirmed" when it is "paired".
    PairingMessage pair(TestPhone& phone) {
        command("openPairingWindow");
        auto paired =
            std::async(std::launch::async, [&] { return phone.pair("127.0.0.1", pairingPort); });
        const auto shown = backendEvent("pairing_code");
        if (!shown || !shown->contains("code")) {
            throw std::runtime_error("no pairing code was shown\n" + logs());
        }
        command("confirmCodesMatch");
        auto answer = paired.get();
        if (std::holds_alternative<DesktopPairingPaired>(answer) && !backendEvent("confirmed")) {
            throw std::runtime_error("the app was not told of the pairing\n" + logs());
        }
        return answer;
    }
    std::unique_ptr<TestPhoneLink> connect(const TestPhone& phone) const {
        return phone.connect("127.0.0.1", linkPort);
    }

    // kavri's pid while it runs (0 before start and after its end).
    pid_t pid() const { return kavri_ ? kavri_->pid() : 0; }
    // kavri's living service programs by name.
    std::map<std::string, pid_t> children() const {
        return kavri_ ? ChildProgram::childrenOf(kavri_->pid()) : std::map<std::string, pid_t>{};
    }
    // The pid of the named service once one other than before runs (none within the bound).
    std::optional<pid_t> awaitService(const std::string& name, pid_t before = 0) const {
        const auto deadline = Clock::now() + patience;
        while (Clock::now() < deadline) {
            const auto now = children();
            if (const auto found = now.find(name); found != now.end() && found->second != before) {
                return found->second;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));  // started on a timer
        }
        return std::nullopt;
    }

    // The pid of the child of parent running the named program (none within the bound).
    static std::optional<pid_t> awaitChildOf(pid_t parent, const std::string& name) {
        const auto deadline = Clock::now() + patience;
        while (Clock::now() < deadline) {
            const auto now = ChildProgram::childrenOf(parent);
            if (const auto found = now.find(name); found != now.end()) return found->second;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));  // started by the service
        }
        return std::nullopt;
    }
    // Whether the process ended within the bound (a zombie that nobody reaps has ended).
    static bool awaitGone(pid_t pid) {
        const auto deadline = Clock::now() + patience;
        while (Clock::now() < deadline) {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string line;
            if (!std::getline(stat, line)) return true;
            const auto state = line.rfind(')');
            if (state != std::string::npos && line.compare(state, 3, ") Z") == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));  // ended by another
        }
        return false;
    }
    // A link connection once the link listens again (after a restart of the transport).
    std::unique_ptr<TestPhoneLink> connectWhenListening(const TestPhone& phone) const {
        const auto deadline = Clock::now() + patience;
        for (;;) {
            try {
                return connect(phone);
            } catch (const SystemError&) {
                if (Clock::now() >= deadline) {
                    throw std::runtime_error("the link does not listen again\n" + logs());
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the app restarts it
        }
    }
    // One program's log file ("" when there is none).
    std::string log(const std::string& program) const {
        std::ifstream file(layout.root / "Logs" / (program + ".log"));
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }

    // Whether the program's log holds text within the bound.
    bool awaitLog(const std::string& program, const std::string& text) const {
        const auto deadline = Clock::now() + patience;
        while (log(program).find(text) == std::string::npos) {
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));  // written by another
        }
        return true;
    }

    // Every program's log file, for a failure's message.
    std::string logs() const {
        std::ostringstream all;
        std::error_code failed;
        for (const auto& file : std::filesystem::directory_iterator(layout.root / "Logs", failed)) {
            all << "--- " << file.path().filename().string() << "\n"
                << std::ifstream(file.path()).rdbuf() << "\n";
        }
        return all.str();
    }

    ScratchFolder programs;
    // Where kavri runs from: programs, or an installation's programs folder.
    std::filesystem::path programFolder;
    ScratchFolder home;
    ScratchFolder scratch;
    std::filesystem::path runtime = home.path() / "runtime";
    std::filesystem::path data = home.path() / "data";
    CompanionApplicationSupportLayout layout{data / "kavri"};
    std::filesystem::path catalog;
    std::uint16_t pairingPort = freePort();
    std::uint16_t linkPort = freePort();

  private:
    void layOutData(std::int32_t audioContext) {
        for (const auto* made : {&runtime, &data}) {
            std::filesystem::create_directory(*made);
            std::filesystem::permissions(*made, std::filesystem::perms::owner_all);
        }
        catalog = installInferenceTestPackages(scratch.path(), layout.models, audioContext);
    }

    static std::uint16_t freePort() {
        return TcpSockets::localPort(TcpSockets::listen("127.0.0.1", 0));
    }

    std::vector<std::string> environment() const {
        std::map<std::string, std::optional<std::string>> changes = environmentChanges;
        changes.merge(std::map<std::string, std::optional<std::string>>{
            {"XDG_DATA_HOME", data.string()},
            {"XDG_CACHE_HOME", (home.path() / "cache").string()},
            {"XDG_CONFIG_HOME", (home.path() / "config").string()},
            {"XDG_RUNTIME_DIR", runtime.string()},
            {"KAVRI_TEST_PHONE_ADDRESS", "127.0.0.1"},
            {"KAVRI_TEST_PAIRING_PORT", std::to_string(pairingPort)},
            {"KAVRI_TEST_LINK_PORT", std::to_string(linkPort)},
            {"KAVRI_TEST_CATALOG", catalog.string()},
            {"KAVRI_TEST_NO_BUSY_PROBE", "1"},
            {"KAVRI_TEST_CLOUD_BASE", cloudBase},
            {"KAVRI_TEST_HOLD_COPY",
             copyHold ? std::optional<std::string>(copyHold->string()) : std::nullopt},
            {"KAVRI_TEST_STOP_DELETION",
             stopDeletion ? std::optional<std::string>(stopDeletion->string()) : std::nullopt},
        });
        std::vector<std::string> kept;
        for (auto& variable : ChildProgram::environmentWith(changes)) {
            const auto name = variable.substr(0, variable.find('='));
            const bool foreign = (name.rfind("KAVRI_", 0) == 0 || name.rfind("XDG_", 0) == 0) &&
                                 !changes.contains(name);
            if (!foreign) kept.push_back(std::move(variable));
        }
        return kept;
    }

    // What matches makes of the first line, kept or printed, it makes something of; the lines
    // before it are passed over.
    std::optional<Json> nextMatching(
        const std::function<std::optional<Json>(const Json& line)>& matches) {
        while (!lines_.empty()) {
            const auto line = std::move(lines_.front());
            lines_.pop_front();
            if (auto found = matches(line)) return found;
        }
        while (const auto printed = nextLine()) {
            if (auto found = matches(*printed)) return found;
        }
        return std::nullopt;
    }

    std::optional<Json> nextLine(ChildProgram::Duration bound = patience) {
        const auto printed = kavri_->outputLine(bound);
        if (!printed) return std::nullopt;
        auto line = Json::parse(*printed, nullptr, false);
        if (line.is_discarded()) return Json{{"unreadable", *printed}};
        if (line.value("channel", "") == DesktopChannel::backendEvents && line.contains("result") &&
            line.at("result").is_string()) {
            backendEventTexts.push_back(line.at("result").get<std::string>());
        }
        return line;
    }

    std::unique_ptr<ChildProgram> kavri_;
    std::deque<Json> lines_;
};

}  // namespace kavri::testing
