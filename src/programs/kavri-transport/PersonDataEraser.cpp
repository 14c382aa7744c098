/*
 * Deletes the person's data under a mark that survives a crash. begin places the mark file and
 * syncs the root folder, unless the mark already stands. eraseAll deletes the listed State files,
 * then empties SealedJobs and the secret store apart from the installation token's file. complete
 * removes the mark. Each removal goes through remove, which counts a missing entry as gone and
 * logs a failure. The loops carry on past a failure, so one file that cannot be deleted does not
 * stop the others; the mark then stays for the next try.
 */
#include "programs/kavri-transport/PersonDataEraser.hpp"

#include <system_error>

#include "backend/models/EngineStage.hpp"
#include "backend/models/KeptComputerScore.hpp"
#include "backend/models/KeptModelChoices.hpp"
#include "backend/models/RouteSpeeds.hpp"
#include "backend/models/SharedOpenRouterSettings.hpp"
#include "backend/pairing/CompanionInstallationGuard.hpp"
#include "backend/pairing/CompanionPhoneSuccession.hpp"
#include "backend/recordings/PhoneRecordingsStanding.hpp"
#include "backend/recordings/PrivateBetaPersonSettingsStore.hpp"
#include "logging/KavriLog.hpp"
#include "platform/errors/SystemError.hpp"
#include "platform/system/AtomicFileWriter.hpp"
#include "platform/system/FolderTree.hpp"
#include "platform/text/LowerHex.hpp"
#include "programs/kavri-transport/PairedPhoneFile.hpp"
#include "programs/kavri-transport/PhoneCheckInKeeper.hpp"
#include "rules/formats/OutputFormatsStore.hpp"

namespace kavri {

namespace persondataeraser {

// The secret store's file of the installation token: lower-case hexadecimal of its name.
std::string tokenFileName() {
    const std::string_view name = CompanionInstallationGuard::tokenName;
    return lowerHex(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
}

}  // namespace persondataeraser

PersonDataEraser::PersonDataEraser(CompanionApplicationSupportLayout layout,
                                   std::filesystem::path secrets, Seams seams)
    : layout_(std::move(layout)),
      mark_(layout_.root),
      secrets_(std::move(secrets)),
      seams_(std::move(seams)) {}

const std::vector<std::string_view>& PersonDataEraser::stateFiles() {
    // Built once, on the first call, and shared afterwards; the initialisation of a function-local
    // static is thread-safe.
    static const std::vector<std::string_view> files = [] {
        std::vector<std::string_view> names{
            PairedPhoneFile::filename,
            CompanionPhoneSuccession::filename,
            PhoneCheckInKeeper::fileName,
            PhoneRecordingsStanding::filename,
            PrivateBetaPersonSettingsStore::fileName,
            OutputFormatsStore::fileName,
            SharedOpenRouterSettings::fileName,
            SharedOpenRouterSettings::pendingEndFileName,
            KeptModelChoices::fileName,
            RouteSpeeds::fileName,
            KeptComputerScore::fileName,
            replayLedgerFileName,
        };
        // One active file per engine stage is appended after the fixed names.
        for (const auto stage : EngineStages::allCases) {
            names.push_back(EngineStages::activeFileName(stage));
        }
        return names;
    }();
    return files;
}

bool PersonDataEraser::pending() const {
    return mark_.stands();
}

bool PersonDataEraser::begin() const {
    // When the mark already stands nothing is written, so begin also answers true for a deletion
    // left by a crash, and begun still runs.
    if (!pending()) {
        try {
            AtomicFileWriter::createNew(mark_.file(), "", true);
        } catch (const std::exception& error) {
            KavriLog::error("host", "the deletion of the person's data cannot begin", error);
            return false;
        }
        try {
            // A failed sync is only a warning: the mark file exists, so begin still answers true.
            AtomicFileWriter::syncFolder(layout_.root);
        } catch (const std::exception& error) {
            KavriLog::warning("host", "the deletion's mark may not have reached the disk", error);
        }
    }
    if (seams_.begun) seams_.begun();
    return true;
}

bool PersonDataEraser::eraseAll() const {
    // A standing mark skips begin, so the begun seam runs only when this call places the mark.
    if (!pending() && !begin()) return false;
    bool gone = true;
    // remove is called before the && so every file is tried even after a failure; written the
    // other way round, the first failure would skip the rest.
    for (const auto name : stateFiles()) gone = remove(layout_.state / name) && gone;
    if (seams_.halfway) seams_.halfway();
    gone = emptyFolder(layout_.sealedJobs, {}) && gone;
    // The installation token's file is the one entry of the secrets folder left in place.
    gone = emptyFolder(secrets_, persondataeraser::tokenFileName()) && gone;
    // The fails seam is asked only when everything really went, and it turns the answer to false
    // while the mark stays.
    if (gone && seams_.fails && seams_.fails()) {
        KavriLog::error("host", "the deletion of the person's data was made to fail");
        gone = false;
    }
    return gone;
}

bool PersonDataEraser::complete() const {
    // If the mark cannot be removed it stays, and the next start deletes again.
    if (!remove(mark_.file())) return false;
    try {
        AtomicFileWriter::syncFolder(layout_.root);
    } catch (const std::exception& error) {
        KavriLog::warning("host", "the end of the deletion may not have reached the disk", error);
    }
    return true;
}

bool PersonDataEraser::remove(const std::filesystem::path& entry) {
    std::error_code failed;
    const auto status = std::filesystem::symlink_status(entry, failed);
    // An error reading the status, or an entry that is not there, counts as gone. symlink_status
    // makes a link itself the entry, so a link to a folder is removed as a file and its target
    // stays.
    if (failed || !std::filesystem::exists(status)) return true;
    try {
        if (std::filesystem::is_directory(status)) {
            FolderTree::remove(entry);
        } else if (!std::filesystem::remove(entry, failed) && failed) {
            throw SystemError("remove", failed.value());
        }
    } catch (const std::exception& error) {
        KavriLog::error("host", "a file of the person's data could not be deleted", error);
        return false;
    }
    return true;
}

bool PersonDataEraser::emptyFolder(const std::filesystem::path& folder, std::string_view kept) {
    std::error_code failed;
    std::vector<std::filesystem::path> entries;
    for (std::filesystem::directory_iterator each(folder, failed);
         !failed && each != std::filesystem::directory_iterator(); each.increment(failed)) {
        // Entries are collected first and deleted afterwards, so the folder is not changed while
        // it is iterated.
        if (each->path().filename() != kept) entries.push_back(each->path());
    }
    // A missing folder is as good as empty. Any other read error fails before anything in it is
    // removed.
    if (failed && failed != std::errc::no_such_file_or_directory) {
        KavriLog::error("host", "a folder of the person's data could not be read",
                        SystemError("opendir", failed.value()));
        return false;
    }
    bool gone = true;
    // Every entry is tried, whatever failed before.
    for (const auto& entry : entries) gone = remove(entry) && gone;
    return gone;
}

}  // namespace kavri
