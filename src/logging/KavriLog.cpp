/*
 * Implements KavriLog. Every level function ends in write, which takes copies of the current sink
 * and file pointers from the process-wide Destinations under its lock, then calls them outside the
 * lock. The variants that take an error first build a short description with describe, whose facts
 * factsOf draws from a KavriError, a std::system_error or any other std::exception. The default
 * sink sends redacted, line-break-escaped text to syslog, numbering identifiers through one shared
 * bounded table. write and writeWithError catch every exception, so no caller sees one.
 */
#include "logging/KavriLog.hpp"

#include <cxxabi.h>
#include <syslog.h>

#include <cstdlib>
#include <mutex>
#include <system_error>
#include <typeinfo>
#include <utility>

#include "logging/KavriLogFile.hpp"
#include "logging/KavriLogIdNumbers.hpp"
#include "logging/KavriLogRedaction.hpp"
#include "logging/LogLineBreaks.hpp"
#include "platform/errors/KavriError.hpp"
#include "platform/system/Mutex.hpp"
#include "platform/text/RawValues.hpp"
#include "platform/text/UnicodeCounts.hpp"

namespace kavri {

namespace {

struct ErrorFacts {
    std::string typeName;
    std::string domain;
    long long code = 0;
    std::string description;
    std::optional<std::string> decodingLocation;
};

// __cxa_demangle allocates its result with malloc, so std::free releases it; when the status is
// nonzero the mangled name is returned instead.
std::string demangled(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

// The name after the last "::" that is not inside template arguments.
std::string unqualified(const std::string& name) {
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '<') ++depth;
        if (name[i] == '>') --depth;
        // At the last index compare sees fewer than two characters and fails, so nothing is read
        // past the end.
        if (depth == 0 && name.compare(i, 2, "::") == 0) start = i + 2;
    }
    return name.substr(start);
}

// The KavriError check runs before the std::system_error check, so a type that derives from both
// reports its own facts.
ErrorFacts factsOf(const std::exception& error) {
    if (const auto* own = dynamic_cast<const KavriError*>(&error)) {
        return {own->typeName(), own->domain(), own->code(), own->description(),
                own->decodingLocation()};
    }
    const std::string type = demangled(typeid(error));
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
        return {unqualified(type),
                system->code().category().name(),
                system->code().value(),
                system->what(),
                {}};
    }
    // For any other exception the domain is the full demangled name, the type is its last
    // component, and the code is 0.
    return {unqualified(type), type, 0, error.what(), {}};
}

// A bare enumeration case such as "workerFailed".
bool isCaseName(std::string_view text) {
    if (text.empty() || text.size() > 80) return false;
    for (const char c : text) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    }
    return true;
}

// Where lines go. A line takes copies under the lock and writes them after releasing it, so a
// thread replacing either never races a thread that logs, and a slow sink never blocks a setter.
class Destinations {
  public:
    // Returns a shared copy, so the caller can still invoke the sink after the lock is released,
    // even while setSink swaps in another.
    std::shared_ptr<const KavriLog::Sink> sink() {
        MutexLock guard(lock_);
        return sink_;
    }
    void setSink(KavriLog::Sink sink) {
        // The new Sink is allocated before the lock is taken. The old one ends up in replacement,
        // which is destroyed after guard, so a sink's destructor never runs under the lock.
        auto replacement = std::make_shared<const KavriLog::Sink>(std::move(sink));
        MutexLock guard(lock_);
        sink_.swap(replacement);
    }
    std::shared_ptr<KavriLogFile> file() {
        MutexLock guard(lock_);
        return file_;
    }
    void setFile(std::shared_ptr<KavriLogFile> file) {
        MutexLock guard(lock_);
        // The old file ends up in the parameter and is released only after the guard, so no
        // KavriLogFile is destroyed while the lock is held.
        file_.swap(file);
    }

  private:
    Mutex lock_;
    // Starts with the syslog sink; file_ starts null, so nothing goes to a file until setFile is
    // called.
    std::shared_ptr<const KavriLog::Sink> sink_ GUARDED_BY(lock_) =
        std::make_shared<const KavriLog::Sink>(KavriLog::defaultSink());
    std::shared_ptr<KavriLogFile> file_ GUARDED_BY(lock_);
};

Destinations& destinations() {
    static Destinations instance;
    return instance;
}

// The numbering of the system log's lines, bounded so that a long-running service does not grow
// it without end.
class SystemLogIds {
  public:
    // The table is handed by pointer to KavriLogRedaction::clean, so the lock keeps threads from
    // numbering identifiers at the same time.
    std::string clean(std::string_view message) {
        MutexLock guard(lock_);
        return KavriLogRedaction::clean(message, &ids_);
    }

  private:
    Mutex lock_;
    KavriLogIdNumbers ids_ GUARDED_BY(lock_){KavriLog::systemLogIdentifierLimit};
};

// Warning shares LOG_ERR with error. The return after the switch covers a Level value outside the
// four named cases.
int priorityOf(KavriLog::Level level) {
    switch (level) {
        case KavriLog::Level::error:
        case KavriLog::Level::warning:
            return LOG_ERR;
        case KavriLog::Level::info:
            return LOG_INFO;
        case KavriLog::Level::debug:
            return LOG_DEBUG;
    }
    return LOG_INFO;
}

void writeToSystemLog(KavriLog::Level level, const std::string& area, const std::string& message) {
    static std::once_flag opened;
    // A null ident makes syslog use the program's name. call_once makes openlog run once even when
    // several threads log at once.
    std::call_once(opened, [] { openlog(nullptr, LOG_PID, LOG_USER); });
    // The "%s" format keeps any '%' in the message from being read as a conversion.
    syslog(priorityOf(level), "%s", KavriLog::systemLogText(area, message).c_str());
}

void writeWithError(KavriLog::Level level, std::string_view area, std::string_view message,
                    const std::exception& error) noexcept {
    try {
        KavriLog::write(level, area,
                        std::string(message) + ": " + KavriLog::describe(error, false));
    } catch (...) {
        // Describing the error ran out of memory; the line cannot be built.
    }
}

}  // namespace

namespace {
constexpr std::array<std::string_view, 4> levelRawValues = {"error", "warning", "info", "debug"};
}  // namespace

std::string_view KavriLog::rawValue(Level level) noexcept {
    // Indexes by the enum's underlying value, so levelRawValues must list the levels in Level's
    // declaration order.
    return levelRawValues[static_cast<std::size_t>(level)];
}

std::optional<KavriLog::Level> KavriLog::levelFromRawValue(std::string_view text) noexcept {
    // Relies on allLevels and levelRawValues listing the levels in the same order.
    return caseWithRawValue(allLevels, levelRawValues, text);
}

void KavriLog::write(Level level, std::string_view area, std::string_view message) noexcept {
    try {
        const std::string areaText(area), messageText(message);
        auto& where = destinations();
        // Both pointers are copied before either is used. An empty sink is skipped, so lines then
        // reach only the file. The sink receives the message unredacted, while the file redacts it
        // itself.
        if (const auto sink = where.sink(); *sink) (*sink)(level, areaText, messageText);
        if (const auto logFile = where.file()) logFile->write(level, areaText, messageText);
    } catch (...) {
        // A sink that throws or a line that cannot be allocated costs that line, never the caller.
    }
}

void KavriLog::error(std::string_view area, std::string_view message) noexcept {
    write(Level::error, area, message);
}

void KavriLog::error(std::string_view area, std::string_view message,
                     const std::exception& error) noexcept {
    writeWithError(Level::error, area, message, error);
}

void KavriLog::warning(std::string_view area, std::string_view message) noexcept {
    write(Level::warning, area, message);
}

void KavriLog::warning(std::string_view area, std::string_view message,
                       const std::exception& error) noexcept {
    writeWithError(Level::warning, area, message, error);
}

void KavriLog::info(std::string_view area, std::string_view message) noexcept {
    write(Level::info, area, message);
}

void KavriLog::debug(std::string_view area, std::string_view message) noexcept {
    write(Level::debug, area, message);
}

void KavriLog::fromDart(std::string_view level, std::string_view area,
                        std::string_view message) noexcept {
    // A level text that matches no raw value, including upper-case "ERROR", is logged as info.
    write(levelFromRawValue(level).value_or(Level::info), area, message);
}

std::string KavriLog::describe(const std::exception& error, bool detailed) {
    const ErrorFacts facts = factsOf(error);
    if (detailed) {
        // kept is a byte count from graphemePrefixBytes and serves as the substr length, so the
        // description is cut after its first 300 characters.
        const std::size_t kept = unicode::graphemePrefixBytes(facts.description, 300);
        return facts.typeName + "(" + facts.description.substr(0, kept) + ")";
    }
    // For example, a std::system_error in the generic category with value 2 and a description
    // containing spaces gives "system_error(generic 2)".
    std::string text = facts.typeName + "(" + facts.domain + " " + std::to_string(facts.code);
    if (facts.decodingLocation) text += ", " + *facts.decodingLocation;
    if (isCaseName(facts.description)) text += ", " + facts.description;
    return text + ")";
}

std::vector<std::string> KavriLog::recentLines() {
    const auto logFile = destinations().file();
    return logFile ? logFile->everyProgramsLines() : std::vector<std::string>{};
}

void KavriLog::forgetFile() {
    if (const auto logFile = destinations().file()) logFile->forget();
}

KavriLog::Sink KavriLog::sink() {
    // Copies the std::function out of the shared pointer; that copy is the only step that can
    // throw.
    return *destinations().sink();
}

void KavriLog::setSink(Sink sink) {
    destinations().setSink(std::move(sink));
}

std::string KavriLog::systemLogText(std::string_view area, std::string_view message) {
    // One numbering table for the system log of this process, so that its lines name one
    // identifier alike; every thread that logs shares it.
    static SystemLogIds ids;
    // The message is numbered through the shared table, while the area is cleaned without
    // numbering (nullptr). Both are escaped, so neither can start a new syslog line.
    const std::string cleanMessage = ids.clean(message);
    return LogLineBreaks::escape(KavriLogRedaction::clean(area, nullptr)) + ": " +
           LogLineBreaks::escape(cleanMessage);
}

const KavriLog::Sink& KavriLog::defaultSink() noexcept {
    // A function-local static wrapping writeToSystemLog, so the returned reference stays valid for
    // the life of the process.
    static const Sink sink = writeToSystemLog;
    return sink;
}

std::shared_ptr<KavriLogFile> KavriLog::file() {
    return destinations().file();
}

void KavriLog::setFile(std::shared_ptr<KavriLogFile> file) {
    destinations().setFile(std::move(file));
}

}  // namespace kavri
