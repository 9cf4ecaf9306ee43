/*
 * Tests how the MP3 encoder wrapper finds, loads and drives libmp3lame, mostly against fake
 * libraries built in variants (full, no_float, null_version) whose exported controls let a test
 * make one setter fail, fix what encoding returns and read back the arguments LAME was given.
 * Candidate paths go through load_lame_from, whose error text records each failed candidate in
 * order. Mp3Encoder::create_with takes a library already loaded, so the encoder and the
 * FakeControls read from one module and share its static counters. The last test uses the system
 * library and checks the MP3 frame header of a one-second tone.
 */
#include <dlfcn.h>
#include <stdlib.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "lame/lame.h"

namespace fs = std::filesystem;
using qv::lame::LameLibrary;
using qv::lame::Mp3Encoder;

namespace {

// Builds the path of one fake variant inside the folder named by QV_FAKE_LAME_DIR, which the test
// run must set.
std::string fake(const std::string& variant) {
  return std::string(std::getenv("QV_FAKE_LAME_DIR")) + "/libfake_lame_" + variant + ".so";
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "qv-lame-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so the folder name is read back from the same buffer.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Controls of the stand-in library, found in the loaded module.
struct FakeControls {
  // Looks the fake's control functions up by name in the module the library was opened from; dlsym
  // gives null for a name the module lacks.
  explicit FakeControls(const LameLibrary& lib) {
    reset = reinterpret_cast<void (*)(int, int)>(dlsym(lib.module, "fake_lame_reset"));
    closes = reinterpret_cast<int (*)()>(dlsym(lib.module, "fake_lame_closes"));
    last_frames = reinterpret_cast<int (*)()>(dlsym(lib.module, "fake_lame_last_frames"));
    last_left = reinterpret_cast<const float* (*)()>(dlsym(lib.module, "fake_lame_last_left"));
    last_right = reinterpret_cast<const float* (*)()>(dlsym(lib.module, "fake_lame_last_right"));
    set_calls = reinterpret_cast<int (*)(int)>(dlsym(lib.module, "fake_lame_set_calls"));
  }
  void (*reset)(int, int);
  int (*closes)();
  int (*last_frames)();
  const float* (*last_left)();
  const float* (*last_right)();
  int (*set_calls)(int);
};

const LameLibrary& fake_library() {
  // Loaded once for the whole run, so every test shares the fake's static counters and must call
  // reset first; dereferencing requires the load to succeed.
  static const LameLibrary* lib = *qv::lame::load_lame_from({fake("full")});
  return *lib;
}

}  // namespace

TEST(LameCandidates, EnvFirstThenFoldersBesideTheExecutableThenTheSystem) {
  // Order: the path from the environment, then four folders relative to the executable's folder,
  // then the bare system library name last.
  const auto all = qv::lame::lame_candidates("/x/my lame.so", fs::path("/opt/q/bin"));
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[0], "/x/my lame.so");
  EXPECT_EQ(all[1], "/opt/q/bin/libmp3lame.so.0");
  EXPECT_EQ(all[2], "/opt/q/bin/../Frameworks/libmp3lame.so.0");
  EXPECT_EQ(all[3], "/opt/q/bin/../Resources/libmp3lame.so.0");
  EXPECT_EQ(all[4], "/opt/q/bin/../lib/quorvine/libmp3lame.so.0");
  EXPECT_TRUE(all[5].ends_with("/libmp3lame.so.0"));

  // With neither an environment path nor an executable folder only the system candidate remains,
  // and it is the same text as before.
  const auto bare = qv::lame::lame_candidates(nullptr, std::nullopt);
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare[0], all[5]);
}

TEST(LameLoad, NoCandidatePresentSaysMissing) {
  TempDir dir;
  auto r = qv::lame::load_lame_from({(dir / "a.so").string(), (dir / "b.so").string()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the MP3 encoder (libmp3lame.so.0) is missing. Reinstalling quorvine puts it back");
}

TEST(LameLoad, FailedCandidatesAreRecordedInOrder) {
  TempDir dir;
  const std::string junk = (dir / "junk.so").string();
  std::ofstream(junk) << "not a library";

  auto one = qv::lame::load_lame_from({junk});
  ASSERT_FALSE(one);
  // Each failed candidate appears as "path: reason" inside the parentheses; several are joined by
  // "; ".
  EXPECT_TRUE(one.error().text().starts_with("the MP3 encoder didn't load (" + junk + ": dlopen failed: "))
      << one.error().text();
  EXPECT_TRUE(one.error().text().ends_with(")"));

  auto two = qv::lame::load_lame_from({junk, (dir / "absent.so").string(), fake("no_float")});
  ASSERT_FALSE(two);
  const std::string text = two.error().text();
  // no_float opens but lacks one entry point, so its record is a dlsym failure naming the missing
  // symbol.
  const auto sep = text.find("; " + fake("no_float") + ": dlsym failed: ");
  ASSERT_NE(sep, std::string::npos) << text;
  EXPECT_NE(text.find("lame_encode_buffer_ieee_float", sep), std::string::npos) << text;
  EXPECT_EQ(text.find("absent.so"), std::string::npos) << "an absent file leaves no record";
}

TEST(LameLoad, LaterCompleteCandidateWinsAndDropsEarlierRecords) {
  TempDir dir;
  // The absent file and no_float are passed over; full is the first complete candidate and is
  // used, so the version is full's and the earlier failures are not reported.
  auto r = qv::lame::load_lame_from({(dir / "absent.so").string(), fake("no_float"), fake("full"), fake("null_version")});
  ASSERT_TRUE(r) << r.error().text();
  // The fake's 0xFF byte becomes U+FFFD, whose UTF-8 is EF BF BD.
  EXPECT_EQ((*r)->version, "fake \xEF\xBF\xBD" "1");  // invalid UTF-8 replaced

  auto null_version = qv::lame::load_lame_from({fake("null_version")});
  ASSERT_TRUE(null_version);
  // A NULL version string does not fail the load; it becomes empty.
  EXPECT_EQ((*null_version)->version, "");
}

TEST(LameLoad, EnvPathWinsWhenCompleteAndIsSkippedWhenAbsent) {
  auto named = qv::lame::load_lame_from(qv::lame::lame_candidates(fake("full").c_str(), std::nullopt));
  ASSERT_TRUE(named);
  EXPECT_TRUE((*named)->version.starts_with("fake"));

  // A missing environment path is skipped and the system library loads instead, so libmp3lame must
  // be installed.
  auto skipped = qv::lame::load_lame_from(qv::lame::lame_candidates("/nonexistent/lame.so", std::nullopt));
  ASSERT_TRUE(skipped) << skipped.error().text();  // the system's library
  EXPECT_FALSE((*skipped)->version.starts_with("fake"));
}

TEST(Mp3Encoder, OnlyMonoOrStereo) {
  for (unsigned channels : {0u, 3u}) {
    // Both 0 and 3 channels are refused with a message naming the count.
    auto e = Mp3Encoder::create(48000, channels, std::nullopt, 192, 2);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text(), "MP3 is mono or stereo, not " + std::to_string(channels) + " channels");
  }
}

TEST(Mp3Encoder, RefusedSettingClosesTheHandle) {
  const auto& lib = fake_library();
  FakeControls fake(lib);
  // Whichever of the seven steps fails, the message is the same and names the input rate, not the
  // 44100 output rate, and the handle is closed exactly once.
  for (int step = 0; step <= 6; ++step) {
    fake.reset(step, 0);
    auto e = Mp3Encoder::create_with(lib, 48000, 2, 44100u, 192, 2);
    ASSERT_FALSE(e) << step;
    EXPECT_EQ(e.error().text(), "the MP3 encoder refused 48000 Hz, 2 channels, 192 kbps");
    EXPECT_EQ(fake.closes(), 1) << step;
  }
  // Without an output rate that setter is never called.
  fake.reset(2, 0);
  {
    // With no output rate step 2 is never reached, so making it fail has no effect and creation
    // succeeds.
    auto e = Mp3Encoder::create_with(lib, 48000, 2, std::nullopt, 192, 2);
    ASSERT_TRUE(e);
    EXPECT_EQ(fake.set_calls(2), 0);
    // The move hands the handle over: nothing is closed here, and the single close happens when
    // moved leaves the block.
    Mp3Encoder moved = std::move(*e);
    EXPECT_EQ(fake.closes(), 0);
  }
  EXPECT_EQ(fake.closes(), 1) << "closed exactly once";
}

TEST(Mp3Encoder, EncodeHandsWholeFramesAndAppends) {
  const auto& lib = fake_library();
  FakeControls fake(lib);
  fake.reset(-1, 5);
  auto stereo = Mp3Encoder::create_with(lib, 48000, 2, std::nullopt, 192, 2);
  ASSERT_TRUE(stereo);
  // Two bytes already in out show that encode appends instead of replacing.
  std::vector<uint8_t> out{1, 2};
  std::vector<float> samples(2305, 0.25f);

  ASSERT_TRUE(stereo->encode({}, out));
  // One float is half a stereo frame; whole frames are floats divided by channels, so zero frames
  // and LAME is not called.
  ASSERT_TRUE(stereo->encode(std::span(samples).first(1), out));
  EXPECT_EQ(fake.last_frames(), -1) << "LAME not called for less than one frame";
  EXPECT_EQ(out.size(), 2u);

  // 2305 floats in stereo are 1152 whole frames (2304 floats); the last float is dropped and the
  // fake's five bytes A0..A4 are appended after 1, 2.
  ASSERT_TRUE(stereo->encode(samples, out));
  EXPECT_EQ(fake.last_frames(), 1152);
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4}));

  auto mono = Mp3Encoder::create_with(lib, 44100, 1, std::nullopt, 192, 2);
  ASSERT_TRUE(mono);
  // In mono each float is a frame, so all 2305 go, and the separate-channel entry gets the same
  // pointer for left and right.
  ASSERT_TRUE(mono->encode(samples, out));
  EXPECT_EQ(fake.last_frames(), 2305);
  EXPECT_EQ(fake.last_left(), samples.data());
  EXPECT_EQ(fake.last_right(), samples.data());

  // A negative return becomes an error carrying the code, and nothing is appended.
  fake.reset(-1, -3);
  const size_t before = out.size();
  auto failed = mono->encode(samples, out);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "MP3 encoding failed (-3)");
  EXPECT_EQ(out.size(), before);
}

// The real library: constant 192 kbit/s frames at the expected output rate.
TEST(Mp3Encoder, RealLibraryEncodesAToneAtTheAskedRate) {
  auto version = qv::lame::lame_version();
  ASSERT_TRUE(version) << version.error().text();
  EXPECT_FALSE(version->empty());

  struct Case {
    uint32_t in_rate;
    unsigned channels;
    std::optional<uint32_t> out_rate;
    // 1 for 48000 Hz and 0 for 44100 Hz, read from bits 3..2 of the third header byte.
    int rate_index;  // MPEG-1 sampling-rate index in the frame header
  };
  for (const Case& c : {Case{48000, 2, std::nullopt, 1}, Case{44100, 1, std::nullopt, 0}, Case{96000, 2, 48000u, 1},
                        Case{88200, 2, 44100u, 0}}) {
    auto enc = Mp3Encoder::create(c.in_rate, c.channels, c.out_rate, 192, 2);
    ASSERT_TRUE(enc) << enc.error().text();
    std::vector<uint8_t> mp3;
    // One block is 2304 frames, interleaved channel by channel.
    std::vector<float> block(2304 * c.channels);
    size_t t = 0;
    // Blocks are fed until at least in_rate frames went in, e.g. 48000 Hz takes 21 blocks, 48384
    // frames.
    for (uint32_t done = 0; done < c.in_rate; done += 2304) {
      for (size_t i = 0; i < 2304; ++i, ++t)
        for (unsigned ch = 0; ch < c.channels; ++ch)
          block[i * c.channels + ch] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440.0 * t / c.in_rate));
      ASSERT_TRUE(enc->encode(block, mp3));
    }
    ASSERT_GT(mp3.size(), 4u);
    EXPECT_EQ(mp3[0], 0xFF);
    // The low bit (CRC protection) is masked; FA is the rest of the sync bits with MPEG-1 and
    // layer III.
    EXPECT_EQ(mp3[1] & 0xFE, 0xFA) << "MPEG-1 layer III";
    // Bitrate index 11 in the MPEG-1 layer III table is 192 kbit/s.
    EXPECT_EQ(mp3[2] >> 4, 11) << "192 kbit/s";
    EXPECT_EQ((mp3[2] >> 2) & 3, c.rate_index);
    // About one second at 192 kbit/s, less what LAME still holds.
    EXPECT_GT(mp3.size(), 20000u);
    // One second at 192 kbit/s is 24000 bytes; the lower bound leaves room for frames LAME still
    // holds.
    EXPECT_LT(mp3.size(), 25000u);
  }
}
