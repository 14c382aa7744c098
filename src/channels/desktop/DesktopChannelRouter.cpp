#include "channels/desktop/DesktopChannelRouter.hpp"

namespace kavri {

namespace {

// Code and sentence of each fixed error, in the order of the router's declarations.
enum class Fixed {
    invalidBackendID,
    unavailable,
    cloudUnavailable,
    commandRejected,
    modelRejected,
    backendRejected,
    recordingsUnavailable,
    recordingsRefused,
    recordingsInvalid,
    storageLow,
    browserNotOpened,
    outlineChanged,
    outputFormatsRefused,
};

struct FixedText {
    const char* code;
    const char* message;
};

constexpr FixedText fixedTexts[] = {
    {"companion_invalid_request", "The backend identifier is invalid."},
    {"companion_backend_unavailable", "The signed companion transport is unavailable."},
    {"openrouter_unavailable", "The cloud transcription service is unavailable."},
    {"companion_command_rejected", "The backend rejected the command in its current state."},
    {"companion_command_rejected", "The model command was rejected."},
    {"companion_command_rejected", "The backend is unknown or not installed."},
    {"recordings_unavailable", "The recordings service did not answer."},
    {"recordings_refused", "The recordings service refused the call."},
    {"recordings_invalid_request", "The call's arguments are not valid."},
    {"capture_storage_low", "Too little free space to record."},
    {"google_browser_not_opened", "The browser did not open for the Google sign-in."},
    {"outline_changed", "The recording reads other notes by now."},
    {"output_formats_refused", "The output formats did not read and were not saved."},
};

DesktopChannelError build(Fixed which) {
    const FixedText& text = fixedTexts[static_cast<int>(which)];
    return DesktopChannelError(text.code, text.message);
}

}  // namespace

#define KAVRI_FIXED_ERROR(name)                                      \
    const DesktopChannelError& DesktopChannelRouter::name() {        \
        static const DesktopChannelError value = build(Fixed::name); \
        return value;                                                \
    }

KAVRI_FIXED_ERROR(invalidBackendID)
KAVRI_FIXED_ERROR(unavailable)
KAVRI_FIXED_ERROR(cloudUnavailable)
KAVRI_FIXED_ERROR(commandRejected)
KAVRI_FIXED_ERROR(modelRejected)
KAVRI_FIXED_ERROR(backendRejected)
KAVRI_FIXED_ERROR(recordingsUnavailable)
KAVRI_FIXED_ERROR(recordingsRefused)
KAVRI_FIXED_ERROR(recordingsInvalid)
KAVRI_FIXED_ERROR(storageLow)
KAVRI_FIXED_ERROR(browserNotOpened)
KAVRI_FIXED_ERROR(outlineChanged)
KAVRI_FIXED_ERROR(outputFormatsRefused)

#undef KAVRI_FIXED_ERROR

}  // namespace kavri
