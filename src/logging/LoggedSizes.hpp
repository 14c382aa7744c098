#pragma once
// Byte counts as the system's own log lines and error sentences write them. The redaction takes
// eight digits in a row for a phone number, so a count is never written as bare digits: amounts
// go in mebibytes (1,048,576 bytes, named so) with one decimal ("44.1 MiB"), exact counts with
// their digits grouped by thousands ("46,250,196"). Pure; any thread.

#include <cstdint>
#include <string>

namespace kavri::LoggedSizes {

// bytes over 1,048,576, rounded to one decimal, and " MiB": "0.0 MiB", "44.1 MiB",
// "2654.5 MiB".
std::string mebibytes(std::int64_t bytes);
// The count in decimal with a comma after every third digit from the right, a minus sign
// ahead of a negative one: "0", "999", "46,250,196".
std::string grouped(std::int64_t count);

}  // namespace kavri::LoggedSizes
