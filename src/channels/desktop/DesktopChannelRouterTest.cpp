/*
 * Tests the fixed error values the desktop channels hand out, the import refusal codes, the
 * channel names and which unavailable error a relay channel gets. Each error accessor is read
 * twice and compared by address, so these tests also check that the accessors return one shared
 * object rather than a new value per call.
 */
#include "channels/desktop/DesktopChannelRouter.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "channels/desktop/DesktopImportChannel.hpp"
#include "channels/relay/DesktopChannel.hpp"
#include "channels/relay/DesktopRelayClient.hpp"

namespace kavri {
namespace {

TEST(DesktopChannelRouterTest, FixedErrorsTable) {
    struct Row {
        // Points at the static accessor itself, so the loop can call it twice and compare the
        // addresses it returns.
        const DesktopChannelError& (*read)();
        const char* code;
        const char* message;
    };
    // Three rows share the code "companion_command_rejected" and differ only in their message, so
    // each row compares against an error built from both the code and the message.
    const Row rows[] = {
        {DesktopChannelRouter::invalidBackendID, "companion_invalid_request",
         "The backend identifier is invalid."},
        {DesktopChannelRouter::unavailable, "companion_backend_unavailable",
         "The signed companion transport is unavailable."},
        {DesktopChannelRouter::cloudUnavailable, "openrouter_unavailable",
         "The cloud transcription service is unavailable."},
        {DesktopChannelRouter::commandRejected, "companion_command_rejected",
         "The backend rejected the command in its current state."},
        {DesktopChannelRouter::modelRejected, "companion_command_rejected",
         "The model command was rejected."},
        {DesktopChannelRouter::backendRejected, "companion_command_rejected",
         "The backend is unknown or not installed."},
        {DesktopChannelRouter::recordingsUnavailable, "recordings_unavailable",
         "The recordings service did not answer."},
        {DesktopChannelRouter::recordingsRefused, "recordings_refused",
         "The recordings service refused the call."},
        {DesktopChannelRouter::recordingsInvalid, "recordings_invalid_request",
         "The call's arguments are not valid."},
        {DesktopChannelRouter::storageLow, "capture_storage_low",
         "Too little free space to record."},
        {DesktopChannelRouter::browserNotOpened, "google_browser_not_opened",
         "The browser did not open for the Google sign-in."},
        {DesktopChannelRouter::outlineChanged, "outline_changed",
         "The recording reads other notes by now."},
        {DesktopChannelRouter::outputFormatsRefused, "output_formats_refused",
         "The output formats did not read and were not saved."},
        {DesktopImportChannel::failed, "import_failed", "The file was not imported."},
    };
    for (const auto& row : rows) {
        const DesktopChannelError& error = row.read();
        EXPECT_EQ(&row.read(), &error) << row.code;  // built once
        EXPECT_EQ(error, DesktopChannelError(row.code, row.message));
        // None of these fixed errors carries details.
        EXPECT_FALSE(error.details());
        EXPECT_EQ(error.domain(), "CompanionDesktopChannels.DesktopChannelError");
    }
}

TEST(DesktopChannelRouterTest, ImportRefusalsHoldTheFailedCode) {
    EXPECT_EQ(DesktopImportChannel::refusals(),
              (std::set<std::string>{"import_not_audio", "import_too_long", "capture_active",
                                     "import_failed"}));
    // The import failure's own code must be one of the refusals, so a failed import is reported as
    // a refusal.
    EXPECT_TRUE(DesktopImportChannel::refusals().contains(DesktopImportChannel::failed().code()));
}

TEST(DesktopChannelRouterTest, ChannelNamesShareThePrefixAndAreDistinct) {
    const std::string_view names[] = {
        DesktopChannel::backend,
        DesktopChannel::backendEvents,
        DesktopChannel::modelInstallEvents,
        DesktopChannel::window,
        DesktopChannel::recordings,
        DesktopChannel::recordingsEvents,
        DesktopChannel::browser,
        DesktopOperationChannel::calls,
        DesktopOperationChannel::progress,
        DesktopBrokerChannel::calls,
        DesktopCloudChannel::control,
        DesktopCloudChannel::service,
    };
    std::set<std::string_view> distinct;
    for (const auto name : names) {
        // Every channel, whether desktop, operation, broker or cloud, must live under the one
        // shared prefix.
        EXPECT_TRUE(name.starts_with("dk.ulvmarkhaven.kavri.desktop/")) << name;
        distinct.insert(name);
    }
    // 12 names go in, so a set of size 12 proves no two channels share a name.
    EXPECT_EQ(distinct.size(), 12u);
}

TEST(DesktopChannelRouterTest, UnavailableErrorFollowsTheChannel) {
    // Both recordings channels map to the recordings-specific unavailable error, compared by
    // address.
    for (const auto channel : {DesktopChannel::recordings, DesktopChannel::recordingsEvents}) {
        EXPECT_EQ(&DesktopRelayClient::unavailable(channel),
                  &DesktopChannelRouter::recordingsUnavailable());
    }
    for (const auto channel :
         {DesktopChannel::backend, DesktopCloudChannel::service, std::string_view("other")}) {
        EXPECT_EQ(&DesktopRelayClient::unavailable(channel), &DesktopChannelRouter::unavailable());
    }
}

TEST(DesktopChannelRouterTest, ChannelErrorKeepsAbsentParts) {
    const DesktopChannelError bare("relay_invalid");
    EXPECT_FALSE(bare.message());
    EXPECT_FALSE(bare.details());
    // A missing details part is kept distinct from details present as JSON null, so the two errors
    // compare unequal.
    EXPECT_NE(bare, DesktopChannelError("relay_invalid", std::nullopt, Json(nullptr)));
}

}  // namespace
}  // namespace kavri
