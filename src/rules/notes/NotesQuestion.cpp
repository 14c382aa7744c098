/*
 * Joins the user parts with blank lines into one text.
 */
#include "rules/notes/NotesQuestion.hpp"

#include "rules/notes/NotesText.hpp"

namespace kavri {

std::string NotesQuestion::user() const {
    return notesText::join(parts, "\n\n");
}

}  // namespace kavri
