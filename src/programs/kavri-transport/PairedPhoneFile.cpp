/*
 * Reads, writes and deletes the paired phone's JSON record in the state folder. load turns every
 * failure into no phone with a warning, while save and remove let their errors throw.
 */
#include "programs/kavri-transport/PairedPhoneFile.hpp"

#include <cerrno>

#include "backend/host/FileSecurity.hpp"
#include "logging/KavriLog.hpp"
#include "platform/errors/SystemError.hpp"
#include "platform/system/WholeFile.hpp"

namespace kavri {

PairedPhoneFile::PairedPhoneFile(std::filesystem::path stateFolder)
    : file_(std::move(stateFolder) / filename) {}

std::optional<PairedPhone> PairedPhoneFile::load() const noexcept {
    try {
        std::error_code missing;
        // If the check itself fails, exists returns false, so the phone reads as none and no
        // warning is logged.
        if (!std::filesystem::exists(file_, missing)) return std::nullopt;
        FileSecurity::requireOwnerOnlyFile(file_);
        const auto text = WholeFile::readSized(file_, 4096);
        // A record larger than 4096 bytes comes back empty and becomes an EFBIG error, which is
        // logged and loaded as no phone.
        if (!text) throw SystemError("read the paired phone's record", EFBIG);
        return PairedPhone::fromJSON(*text);
    } catch (const std::exception& error) {
        KavriLog::warning("pairing", "the paired phone's record cannot be read", error);
        return std::nullopt;
    }
}

void PairedPhoneFile::save(const PairedPhone& phone) const {
    FileSecurity::writeOwnerOnly(phone.json(), file_);
}

bool PairedPhoneFile::remove() const {
    std::error_code error;
    const bool removed = std::filesystem::remove(file_, error);
    // A missing file is no error to std::filesystem::remove, only a false result, so only real
    // failures throw.
    if (error) throw SystemError("forget the paired phone", error.value());
    return removed;
}

}  // namespace kavri
