#pragma once
// For tests and fuzz targets: a relay byte stream in memory. The test delivers bytes or
// messages on its own thread, ends the stream as the peer would, and reads back every frame
// written to it. Any thread.

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "channels/relay/DesktopRelayByteStream.hpp"
#include "channels/relay/DesktopRelayFrames.hpp"
#include "platform/errors/SystemError.hpp"
#include "platform/json/JsonReader.hpp"

namespace kavri::testing {

class ScriptedRelayStream : public DesktopRelayByteStream {
  public:
    void start(OnBytes onBytes, OnEnd onEnd) override {
        std::lock_guard guard(lock_);
        onBytes_ = std::move(onBytes);
        onEnd_ = std::move(onEnd);
    }

    void write(std::span<const std::uint8_t> bytes) override {
        std::lock_guard guard(lock_);
        if (closed_ || refuseWrites_) throw SystemError("write to a closed stream", EPIPE);
        written_.insert(written_.end(), bytes.begin(), bytes.end());
        wrote_.notify_all();
    }

    void close() noexcept override {
        {
            std::lock_guard guard(lock_);
            closed_ = true;
        }
        end();
    }

    // Hands bytes to the stream's reader, on this thread; nothing once closed.
    void deliver(std::span<const std::uint8_t> bytes) {
        OnBytes onBytes;
        {
            std::lock_guard guard(lock_);
            if (closed_ || !onBytes_) return;
            onBytes = onBytes_;
        }
        onBytes(bytes);
    }
    void deliverMessage(const Json& message) {
        deliver(DesktopRelayFrames::encodeMessage(message));
    }
    // Hands bytes over in pieces cut at every separator byte (dropped), one piece per chunk.
    void deliverInPieces(std::span<const std::uint8_t> bytes, std::uint8_t separator) {
        std::size_t start = 0;
        for (std::size_t i = 0; i <= bytes.size(); ++i) {
            if (i == bytes.size() || bytes[i] == separator) {
                deliver(bytes.subspan(start, i - start));
                start = i + 1;
            }
        }
    }

    // The stream's end as the peer leaving would cause it; onEnd runs at most once.
    void end() {
        OnEnd onEnd;
        {
            std::lock_guard guard(lock_);
            onEnd = std::exchange(onEnd_, nullptr);
            onBytes_ = nullptr;
        }
        if (onEnd) onEnd();
    }

    // From now on every write fails as a write to a peer that left.
    void refuseWrites() {
        std::lock_guard guard(lock_);
        refuseWrites_ = true;
    }

    bool isClosed() {
        std::lock_guard guard(lock_);
        return closed_;
    }

    // Every byte written so far, as text.
    std::string writtenText() {
        std::lock_guard guard(lock_);
        return std::string(written_.begin(), written_.end());
    }
    // Waits until at least count bytes have been written in all; false when a generous bound
    // (only a hang exceeds it) passes first.
    bool awaitWritten(std::size_t count) {
        std::unique_lock guard(lock_);
        return wrote_.wait_for(guard, std::chrono::seconds(30),
                               [&] { return written_.size() >= count; });
    }

    // Every message written so far, in order.
    std::vector<Json> sent() {
        std::lock_guard guard(lock_);
        DesktopRelayFrames::Reader reader;
        std::vector<Json> messages;
        for (const auto& payload : reader.append(written_).payloads) {
            // Deeper than a received frame may be: an answer wraps what the host was given.
            const std::string_view text(reinterpret_cast<const char*>(payload.data()),
                                        payload.size());
            messages.push_back(JsonReader::plain(text, 1'000'000).value_or(Json()));
        }
        return messages;
    }

  private:
    std::mutex lock_;
    std::condition_variable wrote_;
    OnBytes onBytes_;
    OnEnd onEnd_;
    bool closed_ = false;
    bool refuseWrites_ = false;
    std::vector<std::uint8_t> written_;
};

}  // namespace kavri::testing
