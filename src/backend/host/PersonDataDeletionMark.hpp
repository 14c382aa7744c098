#pragma once
// The mark of a deletion of the person's data that is not complete: the file
// "data-deletion.pending" in the data folder's root. The transport program places it (flushed)
// before it deletes anything and removes it only once everything is gone and the installation's
// keys are made anew. It is the one truth every program shares: while it stands, each refuses
// what would keep something the deletion erases, since the deletion's next try would erase it
// without a word. Takes no lock; any thread.

#include <filesystem>
#include <string_view>

namespace kavri {

class PersonDataDeletionMark {
  public:
    static constexpr std::string_view fileName = "data-deletion.pending";

    // root: the data folder's root (CompanionApplicationSupportLayout::root).
    explicit PersonDataDeletionMark(const std::filesystem::path& root);

    const std::filesystem::path& file() const { return file_; }
    // Whether the mark stands; a file that cannot be looked at counts as absent. Never throws.
    bool stands() const noexcept;
    // Whether what is named (a plain lower-case phrase, "the OpenRouter key is") must be refused
    // now: when the mark stands, logs the warning what + " not kept while a deletion of the
    // person's data is unfinished" in area and answers true.
    bool refuses(std::string_view area, std::string_view what) const;

  private:
    std::filesystem::path file_;
};

}  // namespace kavri
