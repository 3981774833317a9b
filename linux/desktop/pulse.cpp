/*
 * Turns the sound server's asynchronous libpulse requests into blocking calls with a time limit.
 * Each public method fixes one deadline, has connect() reuse or open the context, sends its
 * request with a reply struct on its own stack, and waits while step() turns the private main
 * loop. The callbacks run inside those turns, fill the reply and set its `done` flag, which ends
 * the wait. Failures are then mapped to the status codes of the header. A lost connection drops
 * the context, so the next call opens a new one.
 */
#include "pulse.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/proplist.h>
#include <pulse/scache.h>
#include <pulse/stream.h>
#include <pulse/volume.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <utility>

namespace vornik::desktop {
namespace {

// The header repeats these two values so that it need not include libpulse; a mismatch would let
// on_source() write past SourceState::volumes or make a real index read as none.
static_assert(MAX_CHANNELS == PA_CHANNELS_MAX);
static_assert(NO_INDEX == PA_INVALID_INDEX);

// The server resolves this name to its default source itself. pipewire-pulse with no session
// manager reports it literally as the default source's name, so asking the server by name is
// the one way that works with both servers.
constexpr const char* DEFAULT_SOURCE = "@DEFAULT_SOURCE@";

// A failed request's status; `no_entity` is what "no such entity" means for this request.
int32_t status_of(int error, int32_t no_entity) {
    // Anything not listed ends as PULSE_REFUSED, even error 0, so a caller that already knows the
    // request failed never gets a success from here.
    switch (error) {
        case PA_ERR_NOENTITY:
            return no_entity;
        case PA_ERR_CONNECTIONTERMINATED:
        case PA_ERR_KILLED:
            return PULSE_SERVER_GONE;
        case PA_ERR_TIMEOUT:
            return PULSE_TIMED_OUT;
        default:
            return PULSE_REFUSED;
    }
}

// A context still connecting or authorising counts as alive; only the two end states, which a
// context never leaves, do not.
bool alive(pa_context* context) {
    const pa_context_state_t state = pa_context_get_state(context);
    return state != PA_CONTEXT_FAILED && state != PA_CONTEXT_TERMINATED;
}

// PA_VOLUME_NORM is 65536, so 32768 gives 0.5, while an amplified 98304 would give 1.5 and is cut
// to 1.
float scalar_of(pa_volume_t volume) {
    return std::min(1.0f, static_cast<float>(volume) / static_cast<float>(PA_VOLUME_NORM));
}

// The inverse of scalar_of() within 0 to 1, rounded to the nearest step: 0.25 gives 16384. Values
// above 1 stop at 100 %, so a source is never amplified from here.
pa_volume_t volume_of(float scalar) {
    if (!(scalar > 0.0f)) return PA_VOLUME_MUTED;  // also NaN
    if (scalar >= 1.0f) return PA_VOLUME_NORM;
    return static_cast<pa_volume_t>(std::lround(scalar * static_cast<float>(PA_VOLUME_NORM)));
}

// The part each reply shares. It lives on the stack of the calling method, so no callback may
// still hold its address when that method returns.
struct Done {
    bool done = false;
    int error = 0;  // the context's error when the request failed
};

// Keeps the raw pa_cvolume beside the scaled state, because scaling loses whatever lies above 100
// % and set_source_volume() has to write the other channels back exactly.
struct SourceReply : Done {
    bool found = false;
    uint32_t index = NO_INDEX;
    pa_cvolume volume{};
    SourceState state;
};

void on_source(pa_context* context, const pa_source_info* info, int eol, void* userdata) {
    auto& reply = *static_cast<SourceReply*>(userdata);
    // libpulse calls this once per source and once more to end the list, with `eol` positive at
    // the end and negative on an error. `info` is not valid in that last call, so `eol` is tested
    // before it is touched.
    if (eol != 0) {
        if (eol < 0) reply.error = pa_context_errno(context);
        reply.done = true;
        return;
    }
    reply.found = true;
    reply.index = info->index;
    reply.volume = info->volume;
    reply.state.muted = info->mute != 0;
    reply.state.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
    reply.state.channels = info->volume.channels;
    for (std::size_t c = 0; c < info->volume.channels; ++c)
        reply.state.volumes[c] = scalar_of(info->volume.values[c]);
}

void on_success(pa_context* context, int success, void* userdata) {
    auto& reply = *static_cast<Done*>(userdata);
    if (success == 0) reply.error = pa_context_errno(context);
    reply.done = true;
}

struct PlayReply : Done {
    uint32_t sink_input = NO_INDEX;
};

// The server answers with the index of the new stream; an invalid index is how a failure shows,
// and the reason must be read from the context here, before a later request changes it.
void on_play(pa_context* context, uint32_t index, void* userdata) {
    auto& reply = *static_cast<PlayReply*>(userdata);
    if (index == PA_INVALID_INDEX) reply.error = pa_context_errno(context);
    reply.sink_input = index;
    reply.done = true;
}

// An upload is done when its stream is ready for the data, and again when it has ended.
void on_stream_state(pa_stream* stream, void* userdata) {
    // Failed and terminated count as done too, otherwise a refused upload would wait until the
    // deadline. The waiting code therefore has to check which state was reached.
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state != PA_STREAM_CREATING && state != PA_STREAM_UNCONNECTED)
        static_cast<Done*>(userdata)->done = true;
}

}  // namespace

Pulse::Pulse(std::string server, std::chrono::milliseconds bound)
    : server_(std::move(server)), bound_(bound), loop_(pa_mainloop_new()) {}

Pulse::~Pulse() {
    // The context runs on the loop's API, so it has to go before the loop is freed.
    disconnect();
    if (loop_ != nullptr) pa_mainloop_free(loop_);
}

void Pulse::disconnect() {
    // Does nothing without a context, so error paths may call it freely.
    if (context_ == nullptr) return;
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
}

int32_t Pulse::step(Clock::time_point deadline) {
    const auto now = Clock::now();
    if (now >= deadline) return PULSE_TIMED_OUT;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
    // The cast drops fractions of a microsecond; the added 1 keeps a last remainder of, say, 0.4
    // µs from becoming a zero timeout that spins. The cap at INT_MAX keeps a long bound from
    // overflowing into a negative timeout, which would block forever.
    const int timeout = static_cast<int>(std::min<int64_t>(left.count() + 1, INT_MAX));
    if (pa_mainloop_prepare(loop_, timeout) < 0 || pa_mainloop_poll(loop_) < 0 ||
        pa_mainloop_dispatch(loop_) < 0)
        return PULSE_SERVER_GONE;
    return 0;
}

int32_t Pulse::wait(const bool& done, Clock::time_point deadline) {
    // `done` is a reference into the caller's reply, changed by callbacks during step(). It is
    // tested before the connection, so an answer that arrived just ahead of a hang-up still
    // counts.
    while (!done) {
        if (!alive(context_)) return PULSE_SERVER_GONE;
        if (int32_t status = step(deadline)) return status;
    }
    return 0;
}

int32_t Pulse::connect(Clock::time_point deadline) {
    if (loop_ == nullptr) return PULSE_NO_SERVER;
    if (context_ != nullptr) {
        // Take in what arrived since the last call: a hang-up of a server that went away shows
        // here, so this call already reconnects.
        for (int i = 0; i < 4 && pa_mainloop_iterate(loop_, 0, nullptr) > 0; ++i) {
        }
        // A context that is not ready is replaced rather than waited for.
        if (pa_context_get_state(context_) == PA_CONTEXT_READY) return 0;
        disconnect();
    }
    context_ = pa_context_new(pa_mainloop_get_api(loop_), "vornik");
    if (context_ == nullptr) return PULSE_NO_SERVER;
    // Moves on with each new context, even one that then fails to connect, so an index stored with
    // an older number belongs to a connection already dropped.
    ++session_;
    // Never autospawn: a server the user did not start is not one to start behind their back.
    if (pa_context_connect(context_, server_.empty() ? nullptr : server_.c_str(),
                           PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        disconnect();
        return PULSE_NO_SERVER;
    }
    int32_t status = 0;
    // Ends when the context is ready, when it fails (status still 0), or when step() reports an
    // error. Only a passed deadline is told apart; the rest become PULSE_NO_SERVER.
    while (status == 0 && alive(context_)) {
        if (pa_context_get_state(context_) == PA_CONTEXT_READY) return 0;
        status = step(deadline);
    }
    disconnect();
    return status == PULSE_TIMED_OUT ? PULSE_TIMED_OUT : PULSE_NO_SERVER;
}

int32_t Pulse::finish(pa_operation* operation, const bool& done, Clock::time_point deadline) {
    // libpulse returns no operation when it could not send the request, so there is nothing to
    // wait for or release.
    if (operation == nullptr) {
        const int32_t status = alive(context_) ? PULSE_REFUSED : PULSE_SERVER_GONE;
        if (status == PULSE_SERVER_GONE) disconnect();
        return status;
    }
    const int32_t status = wait(done, deadline);
    // A late answer to a cancelled request is dropped by libpulse, so the reply on our stack
    // is never written after we return.
    if (status != 0) pa_operation_cancel(operation);
    pa_operation_unref(operation);
    // After a timeout the context is kept, since a slow server may still answer the next call.
    if (status == PULSE_SERVER_GONE) disconnect();
    return status;
}

int32_t Pulse::default_source(uint32_t& index) {
    index = NO_INDEX;
    // Connecting and asking share this one deadline, so a call that has to reconnect does not take
    // twice the bound.
    const auto deadline = Clock::now() + bound_;
    if (int32_t status = connect(deadline)) return status;
    SourceReply reply;
    pa_operation* op =
        pa_context_get_source_info_by_name(context_, DEFAULT_SOURCE, on_source, &reply);
    if (int32_t status = finish(op, reply.done, deadline)) return status;
    // With no source at all the name resolves to nothing: no default source, not a failure.
    if (reply.error == PA_ERR_NOENTITY) return 0;
    if (reply.error != 0) return status_of(reply.error, PULSE_NO_SUCH_SOURCE);
    // A monitor leaves `index` at NO_INDEX while the call still succeeds, so callers must test the
    // index as well as the status.
    if (reply.found && !reply.state.monitor) index = reply.index;
    return 0;
}

int32_t Pulse::source(uint32_t index, SourceState& state) {
    const auto deadline = Clock::now() + bound_;
    if (int32_t status = connect(deadline)) return status;
    SourceReply reply;
    pa_operation* op = pa_context_get_source_info_by_index(context_, index, on_source, &reply);
    if (int32_t status = finish(op, reply.done, deadline)) return status;
    if (reply.error != 0) return status_of(reply.error, PULSE_NO_SUCH_SOURCE);
    if (!reply.found) return PULSE_NO_SUCH_SOURCE;
    // `state` is written only on success; after a failure it holds what the caller had in it.
    state = reply.state;
    return 0;
}

int32_t Pulse::set_source_mute(uint32_t index, bool muted) {
    const auto deadline = Clock::now() + bound_;
    if (int32_t status = connect(deadline)) return status;
    Done reply;
    pa_operation* op =
        pa_context_set_source_mute_by_index(context_, index, muted ? 1 : 0, on_success, &reply);
    if (int32_t status = finish(op, reply.done, deadline)) return status;
    return reply.error != 0 ? status_of(reply.error, PULSE_NO_SUCH_SOURCE) : 0;
}

int32_t Pulse::set_source_volume(uint32_t index, std::size_t channel, float volume) {
    const auto deadline = Clock::now() + bound_;
    if (int32_t status = connect(deadline)) return status;
    // The server sets all channels at once, so the others are read first and written back.
    SourceReply read;
    pa_operation* op = pa_context_get_source_info_by_index(context_, index, on_source, &read);
    if (int32_t status = finish(op, read.done, deadline)) return status;
    if (read.error != 0) return status_of(read.error, PULSE_NO_SUCH_SOURCE);
    if (!read.found) return PULSE_NO_SUCH_SOURCE;
    // Checked against the live channel count before indexing: on a stereo source channels 0 and 1
    // pass and 2 is refused.
    if (channel >= read.volume.channels) return PULSE_NO_SUCH_CHANNEL;
    pa_cvolume volumes = read.volume;
    // With raw volumes {98304, 20000}, setting channel 1 to 0.5 sends {98304, 32768}, so channel 0
    // keeps its amplification.
    volumes.values[channel] = volume_of(volume);
    Done reply;
    op = pa_context_set_source_volume_by_index(context_, index, &volumes, on_success, &reply);
    if (int32_t status = finish(op, reply.done, deadline)) return status;
    return reply.error != 0 ? status_of(reply.error, PULSE_NO_SUCH_SOURCE) : 0;
}

int32_t Pulse::upload_sample(const std::string& name, const int16_t* pcm, std::size_t frames,
                             uint32_t rate) {
    const auto deadline = Clock::now() + bound_;
    if (int32_t status = connect(deadline)) return status;
    const pa_sample_spec spec{PA_SAMPLE_S16NE, rate, 1};
    pa_stream* stream = pa_stream_new(context_, name.c_str(), &spec, nullptr);
    if (stream == nullptr) return status_of(pa_context_errno(context_), PULSE_REFUSED);
    // The upload length is in bytes: 24000 mono frames make 48000.
    const std::size_t bytes = frames * sizeof(int16_t);
    Done state;
    pa_stream_set_state_callback(stream, on_stream_state, &state);
    int32_t status = 0;
    if (pa_stream_connect_upload(stream, bytes) < 0) {
        status = status_of(pa_context_errno(context_), PULSE_REFUSED);
    } else if ((status = wait(state.done, deadline)) == 0) {
        // The first wait left this set on reaching ready. Without the reset the second wait would
        // return at once, before the server has confirmed the sample.
        state.done = false;
        // An upload stream asks for all of its length at once, so one write fills it.
        if (pa_stream_get_state(stream) != PA_STREAM_READY ||
            pa_stream_write(stream, pcm, bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0 ||
            pa_stream_finish_upload(stream) < 0)
            status = status_of(pa_context_errno(context_), PULSE_REFUSED);
        else if ((status = wait(state.done, deadline)) == 0 &&
                 pa_stream_get_state(stream) != PA_STREAM_TERMINATED)
            status = status_of(pa_context_errno(context_), PULSE_REFUSED);
    }
    // `state` is about to go out of scope, and disconnecting below can still change the stream's
    // state, so the callback is detached first.
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    // Reached with a live stream when a wait timed out or a write failed; a stream that has ended
    // needs no disconnect.
    if (pa_stream_get_state(stream) == PA_STREAM_READY ||
        pa_stream_get_state(stream) == PA_STREAM_CREATING)
        pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    // Comes after the stream is released, because the stream belongs to this context.
    if (status == PULSE_SERVER_GONE) disconnect();
    return status;
}

int32_t Pulse::play_sample(const std::string& name, float gain, uint32_t& sink_input) {
    sink_input = NO_INDEX;
    const auto deadline = Clock::now() + bound_;
    if (int32_t status = connect(deadline)) return status;
    // Clamps to 0 to 1, and NaN fails the comparison and plays silent. The gain is an amplitude,
    // not a slider position as in volume_of(), so libpulse converts it: 0.5 becomes about 0.79 of
    // PA_VOLUME_NORM.
    const double linear = gain > 0.0f ? std::min(1.0, static_cast<double>(gain)) : 0.0;
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_MEDIA_ROLE, "event");
    PlayReply reply;
    pa_operation* op = pa_context_play_sample_with_proplist(context_, name.c_str(), nullptr,
                                                            pa_sw_volume_from_linear(linear),
                                                            properties, on_play, &reply);
    // The request already carries the properties, so they are freed before the wait and no return
    // path can leak them.
    pa_proplist_free(properties);
    if (int32_t status = finish(op, reply.done, deadline)) return status;
    if (reply.error != 0 || reply.sink_input == PA_INVALID_INDEX)
        return status_of(reply.error, PULSE_NO_SUCH_SAMPLE);
    sink_input = reply.sink_input;
    return 0;
}

int32_t Pulse::kill_sink_input(uint32_t index) {
    const auto deadline = Clock::now() + bound_;
    if (int32_t status = connect(deadline)) return status;
    Done reply;
    pa_operation* op = pa_context_kill_sink_input(context_, index, on_success, &reply);
    if (int32_t status = finish(op, reply.done, deadline)) return status;
    // A missing entity means here that the stream is no longer playing, which callers can tell
    // from a real refusal.
    return reply.error != 0 ? status_of(reply.error, PULSE_NO_SUCH_STREAM) : 0;
}

}  // namespace vornik::desktop
