// One connection to the sound server over libpulse: PulseAudio itself or PipeWire's
// pipewire-pulse, through the same calls.
//
// Every call is synchronous and bounded. It runs a private pa_mainloop only while it waits, so
// no other event of the process is dispatched meanwhile, and it gives up after the bound a hung
// server would otherwise make endless. The connection is made on the first call and made again
// on the first call after the server went away. One thread uses a connection.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

struct pa_context;
struct pa_mainloop;
struct pa_operation;

namespace vornik::desktop {

constexpr int32_t fourcc(const char (&code)[5]) {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned char>(code[0])) << 24 |
                                static_cast<uint32_t>(static_cast<unsigned char>(code[1])) << 16 |
                                static_cast<uint32_t>(static_cast<unsigned char>(code[2])) << 8 |
                                static_cast<uint32_t>(static_cast<unsigned char>(code[3])));
}

// The statuses of a call; 0 is success, and each failure has its own code.
constexpr int32_t PULSE_NO_SERVER = fourcc("pa!c");        // no server answered the connection
constexpr int32_t PULSE_SERVER_GONE = fourcc("pa!g");      // the connection broke during the call
constexpr int32_t PULSE_TIMED_OUT = fourcc("pa!t");        // no answer within the bound
constexpr int32_t PULSE_NO_SUCH_SOURCE = fourcc("pa!s");   // no source with that index
constexpr int32_t PULSE_NO_SUCH_SAMPLE = fourcc("pa!n");   // no sample of that name was uploaded
constexpr int32_t PULSE_NO_SUCH_CHANNEL = fourcc("pa!h");  // the source has no such channel
constexpr int32_t PULSE_NO_SUCH_STREAM = fourcc("pa!i");   // no sink input with that index
constexpr int32_t PULSE_REFUSED = fourcc("pa!r");          // the server refused the operation

// The index the server never gives; also "no default source".
constexpr uint32_t NO_INDEX = UINT32_MAX;
constexpr std::size_t MAX_CHANNELS = 32;  // PA_CHANNELS_MAX

// What a source is now. Volumes are on the server's own scale, the position of a volume
// slider: 0 silence, 1 the server's 100 % (its values above 100 % read as 1). The Mac's
// VolumeScalar means the same: a control's position, with the curve left to the device.
struct SourceState {
    bool muted = false;
    bool monitor = false;  // a monitor of a sink, not a capture device
    std::size_t channels = 0;
    std::array<float, MAX_CHANNELS> volumes{};
};

class Pulse {
  public:
    // `server` is a libpulse server address; empty uses libpulse's default, which honours
    // PULSE_SERVER. Nothing is connected yet.
    explicit Pulse(std::string server = {},
                   std::chrono::milliseconds bound = std::chrono::milliseconds(500));
    ~Pulse();
    Pulse(const Pulse&) = delete;
    Pulse& operator=(const Pulse&) = delete;

    // The index of the server's default source, or NO_INDEX when there is none or when it is
    // the monitor of a sink (which records what is played, not a microphone).
    int32_t default_source(uint32_t& index);
    int32_t source(uint32_t index, SourceState& state);
    int32_t set_source_mute(uint32_t index, bool muted);
    // Sets one channel (counted from 0) and keeps the others as they are.
    int32_t set_source_volume(uint32_t index, std::size_t channel, float volume);

    // Stores signed 16-bit mono PCM in the server's sample cache under `name`.
    int32_t upload_sample(const std::string& name, const int16_t* pcm, std::size_t frames,
                          uint32_t rate);
    // Plays a cached sample on the default sink at a linear gain (0.5 gives half the
    // amplitude); `sink_input` is the stream that plays it.
    int32_t play_sample(const std::string& name, float gain, uint32_t& sink_input);
    // Ends a playing stream; PULSE_NO_SUCH_STREAM when it has ended already.
    int32_t kill_sink_input(uint32_t index);

    // Counts the connections made so far. Indexes belong to the server of one connection: a
    // restarted server gives the same numbers to other objects.
    uint64_t session() const { return session_; }

  private:
    using Clock = std::chrono::steady_clock;
    int32_t connect(Clock::time_point deadline);
    void disconnect();
    // One turn of the private loop, waiting no later than the deadline.
    int32_t step(Clock::time_point deadline);
    // Runs the private loop until `done` is set, the connection broke or the deadline passed.
    int32_t wait(const bool& done, Clock::time_point deadline);
    // Waits for `operation` (none when the request could not be sent) and releases it.
    int32_t finish(pa_operation* operation, const bool& done, Clock::time_point deadline);

    std::string server_;
    std::chrono::milliseconds bound_;
    pa_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    uint64_t session_ = 0;
};

}  // namespace vornik::desktop
