#pragma once
// What the model installs leave in the models folder's pending folder ("pending/<package
// folder>") for a later install, decided in this one place. A file checked whole ("<name>") and a
// partial file with bytes ("<name>.partial") stay, so that the next install goes on from them; a
// file proved wrong (its digest or its length), an empty file and an empty folder go. A cancel or
// a removal takes the package's folder whole; a program that stops mid-install keeps it. The
// pending folder itself goes whenever it is left empty. Nothing here follows a symbolic link out
// of the pending folder.
//
// A value; any thread, while only one install at a time uses a package's folder (the installer's
// own thread).

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "backend/models/ModelCatalog.hpp"

namespace kavri {

class PendingModelFiles {
  public:
    static constexpr std::string_view folderName = "pending";
    static constexpr std::string_view partialSuffix = ".partial";

    // How an install that placed no package ended: it failed, the person cancelled it, or its
    // program stopped.
    enum class Ending { failed, cancelled, stopped };

    // The pending folder of the models folder; touches no file.
    explicit PendingModelFiles(const std::filesystem::path& models);

    // The package's pending folder, named as its placed folder.
    std::filesystem::path folder(const ModelCatalog::Entry& package) const;
    // Where the file's bytes gather while it streams.
    std::filesystem::path partial(const ModelCatalog::Entry& package,
                                  const ModelCatalog::File& file) const;
    // Where the file lies once it is checked.
    std::filesystem::path checked(const ModelCatalog::Entry& package,
                                  const ModelCatalog::File& file) const;

    // Whether the file lies checked in the package's pending folder with the catalog's size and
    // SHA-256, hashed whole (nothing else vouches for it); a file there that does not match is
    // deleted. Throws SystemError when a file of the right size cannot be read.
    bool holdsWhole(const ModelCatalog::Entry& package, const ModelCatalog::File& file) const;
    // The bytes of the file's partial that an install goes on from: none when there is none or
    // when it is longer than the file (it is fetched again from its start).
    std::int64_t partialBytes(const ModelCatalog::Entry& package,
                              const ModelCatalog::File& file) const;
    // The bytes of the package already there: each checked file as far as the catalog's size
    // goes, else its partialBytes.
    std::int64_t bytesPresent(const ModelCatalog::Entry& package) const;

    // For a new installer: in every package folder the empty files go (nothing to go on from),
    // then the empty folders. Failures leave entries as they are.
    void sweep() const;
    // What an install that ended so leaves of the package's folder. Failed or stopped: all but
    // the partial of provedWrong (when given: the file whose digest or length failed), the empty
    // files and the empty folders, failures leaving entries as they are. Cancelled: nothing, as
    // clear.
    void leave(const ModelCatalog::Entry& package, Ending ending,
               const ModelCatalog::File* provedWrong) const;
    // For a removal or a cancel: the package's folder goes with everything in it, then the
    // pending folder when it is empty. Throws SystemError when the package folder cannot be
    // deleted.
    void clear(const ModelCatalog::Entry& package) const;
    // The pending folder goes when nothing is in it.
    void dropWhenEmpty() const;

  private:
    std::filesystem::path root_;
};

}  // namespace kavri
