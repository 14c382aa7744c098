#pragma once
// The checks a recording record runs on its nested objects: each transcript revision (with its
// segments and language runs), the speakers object and each outline. They accept or refuse; the
// record then holds the objects as decoded. Every refusal throws
// PrivateBetaOperationError::invalidValue. Pure; any thread.

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/json/Json.hpp"

namespace kavri::recordingchecks {

// The revision identifiers a record has accepted so far.
using RevisionIDs = std::set<std::string, std::less<>>;

// One element of "transcriptRevisions". previousRevisionID is none for the first revision; on
// success the revision's identifier joins revisionIDs.
void checkRevision(const Json& revision, std::string_view recordingID,
                   const std::optional<std::string>& previousRevisionID, RevisionIDs& revisionIDs);

// A non-null "speakers" value, against the record's full set of revision identifiers.
void checkSpeakers(const Json& speakers, std::string_view recordingID,
                   const RevisionIDs& revisionIDs);

// One element of "outlines"; previousFormat is none for the first outline.
void checkOutline(const Json& outline, std::string_view recordingID, const RevisionIDs& revisionIDs,
                  const std::optional<std::string>& previousFormat);

// True when value is present, an array of at most maximum elements, all of them objects.
bool isArrayOfObjects(const Json* value, std::size_t maximum);

}  // namespace kavri::recordingchecks
