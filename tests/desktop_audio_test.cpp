// The desktop world's sound server services against a real PulseAudio daemon of their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <set>
#include <string>

#include "audio.h"
#include "pulse.h"
#include "pulse_fixture.h"
#include "sounds.h"

namespace vornik::test {
namespace {

using desktop::DesktopAudio;
using desktop::Pulse;
using desktop::Sounds;

constexpr AudioObjectID SYSTEM_OBJECT = 1;
// The default device is a property of the system object, not of any one device.
constexpr sim::AudioTarget DEFAULT_INPUT{SYSTEM_OBJECT, sim::AudioProperty::DefaultInputDevice, 0};

sim::AudioTarget mute_of(AudioObjectID device) {
    return {device, sim::AudioProperty::Mute, 0};
}
// Channels count from 1; element 0 would be a master volume, which these devices do not offer.
sim::AudioTarget volume_of(AudioObjectID device, AudioObjectPropertyElement element) {
    return {device, sim::AudioProperty::VolumeScalar, element};
}

class DesktopAudioTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure here makes the framework skip the test body, so no test runs against a
        // daemon that did not start.
        const auto failure = daemon.start();
        ASSERT_FALSE(failure) << *failure;
    }

    // The default input device as the program reads it; 0 for none.
    AudioObjectID default_input() {
        // The value starts as a float, so a read that succeeds without storing a UInt32 comes out
        // as 0xdead. That can't be mistaken for 0, which means no device.
        sim::AudioValue value = Float32{-1};
        EXPECT_EQ(audio.read(DEFAULT_INPUT, value), 0);
        return std::holds_alternative<UInt32>(value) ? std::get<UInt32>(value) : 0xdead;
    }
    AudioObjectID device_named(const std::string& source) {
        const auto index = daemon.index_of("sources", source);
        EXPECT_TRUE(index) << source;
        return index ? DesktopAudio::device_of(*index) : 0;
    }
    bool server_says_muted(const std::string& source) {
        // Asks the server through pactl, so the answer does not depend on the code under test.
        return daemon.pactl({"get-source-mute", source}).find("Mute: yes") != std::string::npos;
    }
    double recorded_peak(const std::string& source) {
        const auto samples = daemon.record(source, 200);
        EXPECT_FALSE(samples.empty()) << "no recording of " << source;
        return daemon.peak(samples);
    }

    // The order of declaration matters: Pulse needs the daemon's address, and the two services
    // need Pulse, so they are built in that order and destroyed in reverse. The daemon starts only
    // in SetUp, after Pulse has been constructed, so the connection has to be made by a later
    // call.
    PulseDaemon daemon;
    Pulse pulse{daemon.server()};
    DesktopAudio audio{pulse};
    Sounds sounds{pulse};
};

TEST(DesktopAudioIds, AreSourceIndexesPastTheSystemObject) {
    struct Case {
        uint32_t index;
        AudioObjectID device;
    };
    // A device is its source index plus 2, which leaves 0 for "none" and 1 for the system object:
    // index 41 becomes 43. The two highest indexes have no room for the offset and give 0.
    const Case cases[] = {{0, 2},
                          {1, 3},
                          {41, 43},
                          {desktop::NO_INDEX - 2, desktop::NO_INDEX},
                          {desktop::NO_INDEX - 1, 0},
                          {desktop::NO_INDEX, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(DesktopAudio::device_of(c.index), c.device) << c.index;
        // 0 stands for several indexes, so only real devices can be mapped back.
        if (c.device != 0) {
            EXPECT_EQ(DesktopAudio::source_of(c.device), c.index);
        }
    }
    EXPECT_EQ(DesktopAudio::source_of(0), desktop::NO_INDEX);
    EXPECT_EQ(DesktopAudio::source_of(SYSTEM_OBJECT), desktop::NO_INDEX);
}

TEST_F(DesktopAudioTest, MutingTheDefaultInputSilencesTheRecordedMicrophone) {
    const AudioObjectID mic = default_input();
    ASSERT_EQ(mic, device_named("mic"));
    ASSERT_TRUE(audio.has(mute_of(mic)));
    // Measured while live, so the silence further down can only come from the mute.
    EXPECT_NEAR(recorded_peak("mic"), 0.5, 0.02);

    ASSERT_EQ(audio.write(mute_of(mic), UInt32{1}), 0);
    EXPECT_TRUE(server_says_muted("mic"));
    sim::AudioValue value;
    ASSERT_EQ(audio.read(mute_of(mic), value), 0);
    EXPECT_EQ(std::get<UInt32>(value), 1u);
    EXPECT_EQ(recorded_peak("mic"), 0.0);

    // Muted from outside, then made live through the device.
    daemon.pactl({"set-source-mute", "mic", "0"});
    ASSERT_EQ(audio.read(mute_of(mic), value), 0);
    EXPECT_EQ(std::get<UInt32>(value), 0u);
    // The source is already live at this point, so it is muted again first; otherwise the write of
    // 0 could do nothing and still pass.
    ASSERT_EQ(audio.write(mute_of(mic), UInt32{1}), 0);
    ASSERT_EQ(audio.write(mute_of(mic), UInt32{0}), 0);
    EXPECT_FALSE(server_says_muted("mic"));
    EXPECT_NEAR(recorded_peak("mic"), 0.5, 0.02);
}

TEST_F(DesktopAudioTest, VolumeScalarsAreTheSourcesChannelVolumes) {
    daemon.pactl({"load-module", "module-null-source", "source_name=stereo", "channels=2"});
    // Different levels, so that swapped channels would show.
    daemon.pactl({"set-source-volume", "stereo", "30%", "60%"});
    const AudioObjectID stereo = device_named("stereo");

    EXPECT_FALSE(audio.has(volume_of(stereo, 0)));
    EXPECT_TRUE(audio.has(volume_of(stereo, 1)));
    EXPECT_TRUE(audio.has(volume_of(stereo, 2)));
    EXPECT_FALSE(audio.has(volume_of(stereo, 3)));
    // An identifier with no source behind it has no properties, and the question is answered with
    // false, not an error.
    EXPECT_FALSE(audio.has(mute_of(stereo + 100)));
    sim::AudioValue value;
    ASSERT_EQ(audio.read(volume_of(stereo, 1), value), 0);
    EXPECT_NEAR(std::get<Float32>(value), 0.30f, 0.001f);
    ASSERT_EQ(audio.read(volume_of(stereo, 2), value), 0);
    EXPECT_NEAR(std::get<Float32>(value), 0.60f, 0.001f);

    ASSERT_EQ(audio.write(volume_of(stereo, 2), Float32{0.25f}), 0);
    const std::string volume = daemon.pactl({"get-source-volume", "stereo"});
    // Channel 1 must still be at 30%: writing one channel sends back the other's level unchanged.
    EXPECT_NE(volume.find("/  30% /"), std::string::npos) << volume;
    EXPECT_NE(volume.find("/  25% /"), std::string::npos) << volume;

    // Each kind of mistake has its own status: a missing element is an unknown property, a value
    // of the wrong type has a bad size, an absent device is a bad object, and the default input
    // cannot be written.
    EXPECT_EQ(audio.write(volume_of(stereo, 0), Float32{0.5f}), desktop::AUDIO_UNKNOWN_PROPERTY);
    EXPECT_EQ(audio.write(volume_of(stereo, 3), Float32{0.5f}), desktop::AUDIO_UNKNOWN_PROPERTY);
    EXPECT_EQ(audio.write(volume_of(stereo, 1), UInt32{1}), desktop::AUDIO_BAD_PROPERTY_SIZE);
    EXPECT_EQ(audio.read(mute_of(stereo + 100), value), desktop::AUDIO_BAD_OBJECT);
    EXPECT_EQ(audio.write(DEFAULT_INPUT, UInt32{stereo}), desktop::AUDIO_ILLEGAL_OPERATION);
}

TEST_F(DesktopAudioTest, DefaultInputFollowsTheServersDefaultSource) {
    const AudioObjectID mic = default_input();
    daemon.pactl({"load-module", "module-sine-source", "source_name=mic2", "frequency=880"});
    daemon.pactl({"set-default-source", "mic2"});
    const AudioObjectID mic2 = default_input();
    ASSERT_EQ(mic2, device_named("mic2"));
    ASSERT_NE(mic2, mic);
    ASSERT_EQ(audio.write(mute_of(mic2), UInt32{1}), 0);
    EXPECT_TRUE(server_says_muted("mic2"));
    // Only the new default is muted, so the mute goes to the device named in the call.
    EXPECT_FALSE(server_says_muted("mic"));

    // A monitor records what is played, not a microphone: no input device.
    daemon.pactl({"set-default-source", "speakers.monitor"});
    EXPECT_EQ(default_input(), 0u);
    // Unloading by name removes both sine sources, so the monitor is the only source left, and it
    // still does not count as an input.
    daemon.pactl({"unload-module", "module-sine-source"});
    EXPECT_EQ(daemon.pactl({"get-default-source"}), "speakers.monitor\n");
    EXPECT_EQ(default_input(), 0u);
    // And with no source at all, none either.
    daemon.pactl({"unload-module", "module-null-sink"});
    EXPECT_EQ(daemon.pactl({"list", "short", "sources"}), "");
    EXPECT_EQ(default_input(), 0u);
    sim::AudioValue value;
    // The identifier kept from the start now refers to a source that is gone.
    EXPECT_EQ(audio.read(mute_of(mic), value), desktop::AUDIO_BAD_OBJECT);
}

TEST_F(DesktopAudioTest, AStoppedServerFailsAtOnceAndARestartedOneServesTheNextCall) {
    constexpr auto BOUND = std::chrono::seconds(5);
    // A long time limit is used on purpose: a call that waited for it would take 5 seconds, while
    // the check below allows only BOUND / 5, which is 1 second.
    Pulse patient_pulse{daemon.server(), BOUND};
    DesktopAudio patient{patient_pulse};
    sim::AudioValue value;
    ASSERT_EQ(patient.read(DEFAULT_INPUT, value), 0);

    daemon.stop();
    for (int call = 0; call < 2; ++call) {  // the call that finds it gone, and one after
        const auto begin = std::chrono::steady_clock::now();
        const OSStatus status = patient.read(DEFAULT_INPUT, value);
        // Either status is right, depending on whether the call finds its old connection broken or
        // finds nobody to connect to.
        EXPECT_TRUE(status == desktop::PULSE_SERVER_GONE || status == desktop::PULSE_NO_SERVER)
            << status;
        EXPECT_LT(std::chrono::steady_clock::now() - begin, BOUND / 5) << "a hang, not a failure";
    }
    EXPECT_FALSE(patient.has(mute_of(2)));

    const auto failure = daemon.start();
    ASSERT_FALSE(failure) << *failure;
    // The same Pulse object is used again, so it has to reconnect by itself after the restart.
    ASSERT_EQ(patient.read(DEFAULT_INPUT, value), 0);
    const AudioObjectID mic = std::get<UInt32>(value);
    EXPECT_EQ(mic, device_named("mic"));
    EXPECT_EQ(patient.write(mute_of(mic), UInt32{1}), 0);
    EXPECT_TRUE(server_says_muted("mic"));

    Pulse never{"unix:" + daemon.dir() + "/no-such-socket"};
    EXPECT_EQ(DesktopAudio{never}.read(DEFAULT_INPUT, value), desktop::PULSE_NO_SERVER);
}

TEST_F(DesktopAudioTest, AHungServerTimesOutAndAnswersAgainWhenItResumes) {
    Pulse quick_pulse{daemon.server(), std::chrono::milliseconds(100)};
    DesktopAudio quick{quick_pulse};
    sim::AudioValue value;
    ASSERT_EQ(quick.read(DEFAULT_INPUT, value), 0);
    const AudioObjectID mic = std::get<UInt32>(value);

    daemon.pause();
    // This call already has a connection and the one below has to make a new one; both must give
    // up after 100 milliseconds.
    EXPECT_EQ(quick.write(mute_of(mic), UInt32{1}), desktop::PULSE_TIMED_OUT);
    Pulse fresh{daemon.server(), std::chrono::milliseconds(100)};
    EXPECT_EQ(DesktopAudio{fresh}.read(DEFAULT_INPUT, value), desktop::PULSE_TIMED_OUT);
    daemon.resume();

    // The server may still carry out the timed-out mute once it resumes, so this later write has
    // to be the one that decides the result.
    ASSERT_EQ(quick.write(mute_of(mic), UInt32{0}), 0);
    EXPECT_FALSE(server_says_muted("mic"));
    ASSERT_EQ(quick.read(mute_of(mic), value), 0);
    EXPECT_EQ(std::get<UInt32>(value), 0u);
}

// The first and last recorded sample louder than a tenth of the sound's peak, in milliseconds.
double sounding_milliseconds(const std::vector<int16_t>& samples) {
    // The sounds peak at about half of 32767, or 16383, so 1600 is close to a tenth of that.
    auto loud = [](int16_t s) { return std::abs(s) > 1600; };
    const auto first = std::find_if(samples.begin(), samples.end(), loud);
    const auto last = std::find_if(samples.rbegin(), samples.rend(), loud);
    // With no loud sample both searches run to their ends, and the subtraction below would be
    // meaningless.
    if (first == samples.end()) return 0;
    // rend() - last counts the samples up to and including the last loud one. With loud samples
    // from position 100 to 499 that is 500 - 100 = 400 samples, which are then converted to
    // milliseconds.
    return static_cast<double>(samples.rend() - last - (first - samples.begin())) * 1000 /
           PulseDaemon::RECORD_RATE;
}

TEST_F(DesktopAudioTest, SoundsPlayOnTheSpeakersStopAndRestartFromTheirBeginning) {
    // The first play uploads the sound; a stop ends it, and the next play sounds in full.
    ASSERT_EQ(sounds.play("Hero", 1.0f), 0);
    const auto playing = daemon.indexes("sink-inputs");
    ASSERT_EQ(sounds.stop("Hero"), 0);
    EXPECT_EQ(daemon.indexes("sink-inputs"), std::vector<uint32_t>{}) << playing.size();
    // Stopping a sound that is not playing is a success, unlike stopping one that does not exist.
    EXPECT_EQ(sounds.stop("Hero"), 0);

    // Played, stopped and played again within one recording: if the first play went on, the two
    // would overlap and raise the peak, and if the second resumed midway, it would sound too
    // short.
    const auto recorded = daemon.record("speakers.monitor", 900, [&] {
        EXPECT_EQ(sounds.play("Hero", 1.0f), 0);
        EXPECT_EQ(sounds.stop("Hero"), 0);
        EXPECT_EQ(sounds.play("Hero", 1.0f), 0);
    });
    ASSERT_FALSE(recorded.empty());
    // A monitor misses the first few milliseconds of a stream that starts on an idle sink.
    EXPECT_NEAR(daemon.peak(recorded), 0.5, 0.06);
    const double sounding = sounding_milliseconds(recorded);
    EXPECT_GT(sounding, 300);
    EXPECT_LT(sounding, 450);

    EXPECT_FALSE(Sounds::exists("Chime"));
    EXPECT_EQ(sounds.play("Chime", 1.0f), desktop::NO_SUCH_SOUND);
    EXPECT_EQ(sounds.stop("Chime"), desktop::NO_SUCH_SOUND);
    const std::string cached = daemon.pactl({"list", "short", "samples"});
    EXPECT_NE(cached.find("vornik-Hero"), std::string::npos) << cached;
    // An unknown name is refused before anything is uploaded to the server's sample cache.
    EXPECT_EQ(cached.find("Chime"), std::string::npos) << cached;
}

TEST_F(DesktopAudioTest, HalfTheVolumePlaysHalfTheAmplitude) {
    double peaks[2] = {};
    const float volumes[2] = {1.0f, 0.5f};
    for (int i = 0; i < 2; ++i) {
        const auto recorded = daemon.record("speakers.monitor", 700,
                                            [&] { EXPECT_EQ(sounds.play("Hero", volumes[i]), 0); });
        ASSERT_FALSE(recorded.empty());
        peaks[i] = daemon.peak(recorded);
    }
    // Hero decays slowly, so the few milliseconds a monitor misses at the start hardly matter.
    EXPECT_NEAR(peaks[0], 0.5, 0.06);
    // The ratio cancels whatever both recordings lose alike, which allows a tighter tolerance than
    // the single peak gets.
    EXPECT_NEAR(peaks[1] / peaks[0], 0.5, 0.03);
}

TEST(DesktopSounds, AreTenShortDistinctSounds) {
    std::set<std::pair<int, int>> seen;  // length in 10 ms steps, zero crossings per 10 ms
    for (std::string_view name : Sounds::NAMES) {
        ASSERT_TRUE(Sounds::exists(name));
        const auto pcm = Sounds::synthesise(name);
        const double ms = static_cast<double>(pcm.size()) * 1000 / Sounds::RATE;
        EXPECT_GE(ms, 50) << name;
        EXPECT_LE(ms, 400) << name;
        int top = 0;
        for (int16_t s : pcm) top = std::max(top, std::abs(static_cast<int>(s)));
        EXPECT_NEAR(top / 32767.0, 0.5, 0.001) << name;
        int crossings = 0;
        // Counts the changes of sign between neighbouring samples, a rough measure of pitch; zero
        // counts as positive.
        for (std::size_t n = 1; n < pcm.size(); ++n) crossings += (pcm[n - 1] < 0) != (pcm[n] < 0);
        // The insertion fails when the pair is already there. A sound of 200 ms with 352 crossings
        // gives 20 and 352 * 10 / 200 = 17.6, cut to 17, so two sounds have to differ in at least
        // one of these steps.
        EXPECT_TRUE(
            seen.insert({static_cast<int>(ms / 10), static_cast<int>(crossings * 10 / ms)}).second)
            << name << " sounds like another";
    }
    EXPECT_TRUE(Sounds::synthesise("Chime").empty());
}

}  // namespace
}  // namespace vornik::test
