// A stand-in engine program for the real-process tests of the engine runtime. Its only argument
// names a scenario file, unless the environment names one in KAVRI_TEST_ENGINE_SCENARIO (then
// every argument is the engine's own, and "report" shows them); each line of the scenario is
// one step, run in order:
//   print TEXT       writes TEXT and a line feed to standard output
//   error TEXT       writes TEXT and a line feed to standard error
//   report FILE      writes what the program sees (pid, group, folder, arguments, the
//                    descriptors it was started with, environment) to FILE, whole (through a
//                    temporary file and a rename)
//   ignore-term      ignores SIGTERM from here on
//   raise NAME       sends itself the signal NAME (SEGV, BUS, ABRT, FPE, ILL, TRAP, TERM,
//                    KILL, USR1), with core dumps off
//   exit CODE        exits with CODE
//   wait             waits until a signal ends the program
//   out-hex HEX      writes the bytes HEX names to standard output (no line feed added)
//   err-hex HEX      the same on standard error
//   out-fill N       writes N bytes "a" to standard output (no line feed added)
//   err-fill N       the same on standard error
//   wait-once FILE   when FILE is missing, makes it and waits until a signal ends the
//                    program; when it exists, goes on (a restarted program runs past it)
//   with-arg ARG STEP     runs STEP (a whole step line) only when ARG is one of the arguments
//   without-arg ARG STEP  runs STEP only when ARG is none of the arguments
//   write-after OPTION SUFFIX TEXT  writes TEXT (with a line feed) to the file named by every
//                    argument that follows an argument OPTION, with SUFFIX appended to its name
//   log-args FILE    appends "run" and an "arg" line per argument to FILE (one line each)
//   tokenize         writes what llama.cpp's tokenizer prints for the file after "--file",
//                    one token per byte: "   ID -> 'BYTE'" lines and the total line
// A program that runs out of steps exits with 0; an unknown step exits with 70.

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace {

const std::map<std::string, int> signalsByName = {
    {"SEGV", SIGSEGV}, {"BUS", SIGBUS},   {"ABRT", SIGABRT}, {"FPE", SIGFPE},   {"ILL", SIGILL},
    {"TRAP", SIGTRAP}, {"TERM", SIGTERM}, {"KILL", SIGKILL}, {"USR1", SIGUSR1},
};

std::string openDescriptors() {
    std::string list;
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) return "unreadable";
    while (const dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || std::stoi(name) == ::dirfd(folder)) continue;
        list += (list.empty() ? "" : " ") + name;
    }
    ::closedir(folder);
    return list;
}

// The descriptors the program was started with, before it opened any of its own.
std::string inheritedDescriptors;

void report(const std::string& file, int argc, char** argv) {
    const std::string temporary = file + ".partial";
    {
        std::ofstream out(temporary);
        char folder[4096] = "";
        if (::getcwd(folder, sizeof folder) == nullptr) folder[0] = '\0';
        out << "pid " << ::getpid() << "\n";
        out << "pgid " << ::getpgrp() << "\n";
        out << "cwd " << folder << "\n";
        for (int index = 0; index < argc; ++index) out << "arg " << argv[index] << "\n";
        out << "fds " << inheritedDescriptors << "\n";
        for (char** entry = environ; *entry != nullptr; ++entry) out << "env " << *entry << "\n";
    }
    std::rename(temporary.c_str(), file.c_str());
}

void raiseNamed(const std::string& name) {
    const auto found = signalsByName.find(name);
    if (found == signalsByName.end()) std::exit(70);
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    // A sanitizer's own handlers would turn a fault into an exit.
    std::signal(found->second, SIG_DFL);
    std::raise(found->second);
}

std::string fromHex(const std::string& hex) {
    std::string bytes;
    for (std::size_t index = 0; index + 1 < hex.size(); index += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(index, 2), nullptr, 16));
    }
    return bytes;
}

bool hasArgument(const std::string& wanted, int argc, char** argv) {
    for (int index = 1; index < argc; ++index) {
        if (wanted == argv[index]) return true;
    }
    return false;
}

// The step line that a conditional step leaves to run: its own step when the condition holds,
// else nothing; any other line unchanged.
std::string unconditional(std::string line, int argc, char** argv) {
    for (;;) {
        const bool with = line.rfind("with-arg ", 0) == 0;
        if (!with && line.rfind("without-arg ", 0) != 0) return line;
        const auto start = line.find(' ') + 1;
        const auto end = line.find(' ', start);
        const std::string wanted = line.substr(start, end - start);
        if (end == std::string::npos || hasArgument(wanted, argc, argv) != with) return "";
        line = line.substr(end + 1);
    }
}

void writeAfter(const std::string& argument, int argc, char** argv) {
    const auto first = argument.find(' ');
    const auto second = argument.find(' ', first + 1);
    if (first == std::string::npos || second == std::string::npos) std::exit(70);
    const std::string option = argument.substr(0, first);
    const std::string suffix = argument.substr(first + 1, second - first - 1);
    for (int index = 1; index + 1 < argc; ++index) {
        if (option == argv[index]) {
            std::ofstream(std::string(argv[index + 1]) + suffix)
                << argument.substr(second + 1) << "\n";
        }
    }
}

void logArguments(const std::string& file, int argc, char** argv) {
    std::ofstream out(file, std::ios::app);
    out << "run\n";
    for (int index = 0; index < argc; ++index) out << "arg " << argv[index] << "\n";
}

void tokenize(int argc, char** argv) {
    std::string text;
    for (int index = 1; index + 1 < argc; ++index) {
        if (std::string(argv[index]) == "--file") {
            std::ifstream in(argv[index + 1], std::ios::binary);
            text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    for (const char byte : text) {
        std::printf("%6d -> '%c'\n", static_cast<unsigned char>(byte), byte);
    }
    std::printf("Total number of tokens: %zu\n", text.size());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    inheritedDescriptors = openDescriptors();
    const char* named = std::getenv("KAVRI_TEST_ENGINE_SCENARIO");
    if (named == nullptr && argc < 2) return 64;
    std::ifstream scenario(named != nullptr ? named : argv[1]);
    std::string line;
    while (std::getline(scenario, line)) {
        line = unconditional(line, argc, argv);
        const auto blank = line.find(' ');
        const std::string step = line.substr(0, blank);
        const std::string argument = blank == std::string::npos ? "" : line.substr(blank + 1);
        if (step == "print") {
            std::cout << argument << std::endl;
        } else if (step == "error") {
            std::cerr << argument << std::endl;
        } else if (step == "report") {
            report(argument, argc, argv);
        } else if (step == "ignore-term") {
            std::signal(SIGTERM, SIG_IGN);
        } else if (step == "raise") {
            raiseNamed(argument);
        } else if (step == "exit") {
            return std::atoi(argument.c_str());
        } else if (step == "wait") {
            for (;;) ::pause();
        } else if (step == "out-hex" || step == "err-hex") {
            (step == "out-hex" ? std::cout : std::cerr) << fromHex(argument) << std::flush;
        } else if (step == "out-fill" || step == "err-fill") {
            (step == "out-fill" ? std::cout : std::cerr)
                << std::string(std::stoul(argument), 'a') << std::flush;
        } else if (step == "wait-once") {
            if (::access(argument.c_str(), F_OK) != 0) {
                std::ofstream(argument) << "";
                for (;;) ::pause();
            }
        } else if (step == "log-args") {
            logArguments(argument, argc, argv);
        } else if (step == "tokenize") {
            tokenize(argc, argv);
        } else if (step == "write-after") {
            writeAfter(argument, argc, argv);
        } else if (!step.empty()) {
            return 70;
        }
    }
    return 0;
}
