/*
 * These tests exercise load_or_create_station against a real temporary folder. On first use it
 * generates a station name and a key and saves them in a file only the owner can read. Later calls
 * reuse a valid file untouched; a file that fails the checks is replaced through a new file, and
 * its old text is kept beside it with ".old" appended. Files it cannot read, that are not regular,
 * that are too large or whose key holds a control character are reported as errors and left
 * exactly as they were. Further tests cover concurrent first use, symbolic links, the settings
 * parser, and the path and relay address taken from the environment.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "online/online.h"

namespace qv::online {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every character of a generated station name must come from this set, which leaves out i, l, o, 0
// and 1. Loaded names may still use those characters, as the cases below show.
constexpr std::string_view ALPHABET = "abcdefghjkmnpqrstuvwxyz23456789";
// A 32-character key that loaded files may use. It is accepted when read, even though generated
// keys are 64 lowercase hex digits.
const std::string KEY32 = "0123456789abcdef0123456789ABCDEF";

class StationFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the X's in place, so tmpl then names a fresh folder for each test. path_
    // lies inside a subfolder that does not exist yet, so load_or_create_station must create it.
    char tmpl[] = "/tmp/qv-station-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ / "quorvine" / "station.txt";
  }
  // remove_all also clears ".old" files, links and FIFOs left by a test.
  void TearDown() override { fs::remove_all(dir_); }

  void write_file(const std::string& text) {
    fs::create_directories(path_.parent_path());
    std::ofstream(path_, std::ios::binary) << text;
  }
  std::string read_file() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
  fs::path path_;
};

// Checks that the settings were generated rather than read: 10 characters from ALPHABET and 64
// lowercase hex digits. The ASSERTs inside this void helper return only from the helper, not from
// the test.
void expect_generated(const OnlineSettings& s) {
  ASSERT_EQ(s.station.size(), 10u);
  for (char c : s.station) EXPECT_NE(ALPHABET.find(c), std::string_view::npos) << s.station;
  ASSERT_EQ(s.key.size(), 64u);
  for (char c : s.key) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << s.key;
}

TEST_F(StationFile, FirstUseWritesAPrivateFileThatLaterCallsReuse) {
  auto made = load_or_create_station(path_, "https://relay.example");
  ASSERT_TRUE(made) << made.error().text();
  expect_generated(*made);
  EXPECT_EQ(made->relay_url, "https://relay.example");
  // The exact bytes of a generated file: two comment lines, then the station and the key, each
  // ending in a line feed.
  EXPECT_EQ(read_file(),
            "# quorvine: this computer's internet radio station. The key proves it's you\n"
            "# broadcasting; keep it private. Delete this file to get a new link.\n"
            "station=" + made->station + "\nkey=" + made->key + "\n");
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits, leaving only the permission bits, which must be
  // owner read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Back-date the file: a second call must neither change it nor rewrite it.
  auto old_time = fs::last_write_time(path_) - std::chrono::hours(1);
  fs::last_write_time(path_, old_time);
  // A different relay address is passed here and is returned as given. The address comes from the
  // argument on each call and is never taken from the file.
  auto again = load_or_create_station(path_, "http://other");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->station, made->station);
  EXPECT_EQ(again->key, made->key);
  EXPECT_EQ(again->relay_url, "http://other");
  // An unchanged modification time shows the file was not rewritten, not merely written again with
  // the same content.
  EXPECT_EQ(fs::last_write_time(path_), old_time);
}

TEST_F(StationFile, RewrittenFileIsNarrowedToItsOwner) {
  write_file("station=short\n");
  fs::permissions(path_, fs::perms(0644));
  // "short" is too short for a name and there is no key, so the file is replaced. The new file is
  // 0600 even though the old one was 0644.
  ASSERT_TRUE(load_or_create_station(path_, "https://r"));
  EXPECT_EQ(fs::status(path_).permissions(), fs::perms(0600));
}

struct FileCase {
  const char* what;
  std::string text;
  std::optional<std::string> station;  // the station kept, or none when the file is replaced
};

TEST_F(StationFile, AcceptsOrReplacesWhatItReads) {
  const std::string k = KEY32;
  // From these cases: a name is matched only with no indent and no space before "=", and its value
  // is trimmed; the first line for a name wins. A station must be 6 to 32 lowercase ASCII letters
  // or digits. A key shorter than 32 characters is refused, while punctuation or an embedded tab
  // is accepted. The file must be valid UTF-8, and comments past 4 KiB still allow the settings
  // after them to be read.
  const std::vector<FileCase> cases = {
      {"CRLF and reversed order", "key=" + k + "\r\nstation=abc123\r\n", "abc123"},
      {"no final line feed", "station=abc123\nkey=" + k, "abc123"},
      {"spaces around the value", "station=  abcdef  \nkey=" + k + "\n", "abcdef"},
      {"first of two station lines", "station=firstone\nstation=second\nkey=" + k + "\n", "firstone"},
      {"exactly 32 with i l o 0 1", "station=" + std::string(27, 'i') + "lo010\nkey=" + k + "\n",
       std::string(27, 'i') + "lo010"},
      {"32-character key of any characters", "station=abcdef\nkey=!@#$%^&*()_+{}|:<>?~`-=[];',./\"A\n",
       "abcdef"},
      {"space before =", "station =abcdef\nkey=" + k + "\n", std::nullopt},
      {"indented name", " station=abcdef\nkey=" + k + "\n", std::nullopt},
      {"upper-case name", "Station=abcdef\nkey=" + k + "\n", std::nullopt},
      {"5 characters", "station=abcde\nkey=" + k + "\n", std::nullopt},
      {"33 characters", "station=" + std::string(33, 'a') + "\nkey=" + k + "\n", std::nullopt},
      {"upper-case letter", "station=abcDef\nkey=" + k + "\n", std::nullopt},
      {"hyphen", "station=abc-def\nkey=" + k + "\n", std::nullopt},
      {"non-ASCII letter", "station=abc\xc3\xa9" "def\nkey=" + k + "\n", std::nullopt},
      {"31-character key", "station=abcdef\nkey=" + k.substr(1) + "\n", std::nullopt},
      {"no key", "station=abcdef\n", std::nullopt},
      {"not UTF-8", "station=abcdef\nkey=" + k + "\n# \xff\xfe\n", std::nullopt},
      {"tab inside the key", "station=abcdef\nkey=" + k.substr(0, 16) + "\t" + k.substr(16) + "\n", "abcdef"},
      {"comments beyond 4 KiB", "# " + std::string(4100, 'c') + "\nstation=abcdef\nkey=" + k + "\n", "abcdef"},
      {"empty", "", std::nullopt},
  };
  // Each case overwrites the same file. An accepted file must remain byte for byte as written. A
  // replaced file must hold a fresh generated station, with the old text in path + ".old" at 0600,
  // except that an empty file leaves no ".old" file behind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(c.text);
    auto got = load_or_create_station(path_, "https://r");
    ASSERT_TRUE(got) << got.error().text();
    if (c.station) {
      EXPECT_EQ(got->station, *c.station);
      EXPECT_EQ(read_file(), c.text) << "an accepted file is left as it is";
    } else {
      expect_generated(*got);
      EXPECT_NE(read_file(), c.text);
      EXPECT_EQ(read_setting(read_file(), "station"), got->station);
      // Nothing the user wrote is lost: the replaced text stays beside the new file.
      const fs::path kept = path_.string() + ".old";
      if (c.text.empty()) {
        EXPECT_FALSE(fs::exists(kept));
      } else {
        std::ifstream in(kept, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.text);
        EXPECT_EQ(fs::status(kept).permissions(), fs::perms(0600));
      }
    }
    // Removes the kept copy so that the next case cannot pass by seeing this case's leftover.
    fs::remove(path_.string() + ".old");
  }
}

// A file the program may not read (made by another user, say with sudo) is reported, not replaced:
// replacing it would lose its key. Run as an unprivileged user in a child, since root reads anything.
TEST_F(StationFile, AFileItMayNotReadIsReportedAndKept) {
  // chown to another user needs root, so the test is skipped otherwise.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the folder to another user";
  const std::string text = "station=abcdef\nkey=" + KEY32 + "\n";
  write_file(text);
  fs::permissions(path_, fs::perms(0600));
  // The user and group that the folders are given to and that the child takes on.
  const uid_t nobody = 65534;
  // Both folders go to that user, so the child can create files there, but the 0600 file stays
  // root's and cannot be read by the child.
  ASSERT_EQ(chown(dir_.c_str(), nobody, nobody), 0);
  ASSERT_EQ(chown(path_.parent_path().c_str(), nobody, nobody), 0);  // the folder is the user's own
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // The fork confines setuid to the child. The child reports its result through the pipe, using
  // exit code 2 for failing to drop its ids and 3 for a short write. _exit skips exit handlers
  // inherited from the test process.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_fds[0]);
    if (setgid(nobody) != 0 || setuid(nobody) != 0) _exit(2);
    auto got = load_or_create_station(path_, "https://r");
    const std::string said = got ? "accepted " + got->station : got.error().text();
    ssize_t n = write(pipe_fds[1], said.data(), said.size());
    _exit(n == static_cast<ssize_t>(said.size()) ? 0 : 3);
  }
  // The parent must close its own write end; otherwise the read loop below would never see end of
  // file after the child exits.
  close(pipe_fds[1]);
  std::string said;
  char buf[512];
  // Reads until end of file, which comes once the child has exited and the last write end is
  // closed.
  for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The message must begin with the path followed by the system text for EACCES, showing the error
  // is reported rather than the file being replaced.
  EXPECT_TRUE(said.starts_with("couldn't read " + path_.string() + ": Permission denied")) << said;
  EXPECT_EQ(read_file(), text) << "left as it was";
}

TEST_F(StationFile, KeyWithAControlCharacterIsRefusedAndKept) {
  const std::string k = KEY32;
  // Each key holds one control character, including DEL, NUL and the two-byte C1 form. The last
  // case also has a short key and a bad station, which shows that the control-character refusal
  // comes before any replacement.
  const std::pair<const char*, std::string> cases[] = {
      {"carriage return", "station=abcdef\r\nkey=" + k.substr(0, 16) + "\r" + k.substr(16) + "\r\n"},
      {"escape", "station=abcdef\nkey=" + k + "\x1b[2J\n"},
      {"DEL", "station=abcdef\nkey=" + k + "\x7f" + k + "\n"},
      {"NUL", "station=abcdef\nkey=" + k + std::string(1, '\0') + "\n"},
      {"C1 next line", "station=abcdef\nkey=" + k.substr(0, 16) + "\xc2\x85" + k.substr(16) + "\n"},
      {"short key and bad station", "station=x\nkey=ab\rc\n"},
  };
  for (const auto& [what, text] : cases) {
    SCOPED_TRACE(what);
    write_file(text);
    auto got = load_or_create_station(path_, "https://r");
    // got->key is streamed only when the assertion fails, that is, only when the call wrongly
    // succeeded.
    ASSERT_FALSE(got) << "sent as " << got->key;
    // The error names the file and tells the user how to recover, and the file must stay exactly
    // as written.
    EXPECT_EQ(got.error().text(), "couldn't use " + path_.string() +
                                      ": its key holds a control character (a line break, say); remove it from the "
                                      "\"key=\" line, or delete the file to get a new link");
    EXPECT_EQ(read_file(), text) << "the user's file stays as it is";
  }
}

TEST_F(StationFile, ASymbolicLinkIsReadLikeItsFile) {
  const std::string valid = "station=abcdef\nkey=" + KEY32 + "\n";
  const fs::path target = dir_ / "dotfiles" / "station.txt";
  fs::create_directories(target.parent_path());
  fs::create_directories(path_.parent_path());
  std::ofstream(target) << valid;
  // path_ becomes a link to a file in another folder, which is read through the link.
  fs::create_symlink(target, path_);
  auto got = load_or_create_station(path_, "https://r");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->station, "abcdef");
  EXPECT_EQ(got->key, KEY32);
  // A successful read leaves the link in place instead of turning it into a plain file.
  EXPECT_TRUE(fs::is_symlink(path_));

  // A link to nothing counts as a missing file: a new one takes its place.
  fs::remove(target);
  got = load_or_create_station(path_, "https://r");
  ASSERT_TRUE(got) << got.error().text();
  expect_generated(*got);
  // symlink_status looks at path_ itself, showing that the dangling link was replaced by a regular
  // file rather than written through to the missing target.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path_)));
  EXPECT_EQ(read_setting(read_file(), "key"), got->key);
}

TEST_F(StationFile, OfProgramsMakingTheFirstStationAtOnceTheFirstWins) {
  // 20 rounds, each with 4 threads making the first station at once, give the race many chances to
  // show.
  constexpr int ROUNDS = 20, CALLERS = 4;
  for (int round = 0; round < ROUNDS; ++round) {
    fs::remove_all(path_.parent_path());
    std::atomic<int> ready{0};
    std::vector<std::future<Result<OnlineSettings>>> calls;
    for (int i = 0; i < CALLERS; ++i) {
      // [&] captures ready and path_ by reference. This is sound because every future is waited on
      // with get before the round's locals go out of scope.
      calls.push_back(std::async(std::launch::async, [&] {
        ++ready;
        // A spin barrier: each thread counts itself and then waits until all have arrived, so the
        // four calls start as close together as possible.
        while (ready < CALLERS) {
        }
        return load_or_create_station(path_, "https://r");
      }));
    }
    std::set<std::string> stations;
    for (auto& call : calls) {
      auto got = call.get();
      ASSERT_TRUE(got) << got.error().text();
      // Each caller's station and key go into a set, so a set size of one means every caller got
      // the same pair.
      stations.insert(got->station + " " + got->key);
    }
    ASSERT_EQ(stations.size(), 1u) << "round " << round;
    // The file on disk must hold that same winning pair.
    EXPECT_EQ(read_setting(read_file(), "station").value_or("") + " " + read_setting(read_file(), "key").value_or(""),
              *stations.begin());
    size_t files = 0;
    // Only station.txt may remain: a caller that lost the race must leave no temporary file
    // behind.
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(path_.parent_path())) ++files;
    EXPECT_EQ(files, 1u) << "no temporary file is left behind";
  }
}

TEST_F(StationFile, WrongKeyAlsoReplacesAValidStation) {
  // The station is valid but the key is short, so the whole file is replaced and the station is
  // not kept.
  write_file("station=keepme\nkey=short\n");
  auto got = load_or_create_station(path_, "https://r");
  ASSERT_TRUE(got);
  EXPECT_NE(got->station, "keepme");
}

TEST_F(StationFile, FolderOrFileThatCannotBeMadeIsAnError) {
  // A plain file where the folder should be.
  std::ofstream(dir_ / "quorvine") << "x";
  auto got = load_or_create_station(path_, "https://r");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("couldn't create " + (dir_ / "quorvine").string() + ": "))
      << got.error().text();

  // A folder that takes no new file.
  got = load_or_create_station("/proc/station.txt", "https://r");
  ASSERT_FALSE(got);
  // The "couldn't save" prefix marks a failure to write the file, as opposed to "couldn't create"
  // for the folder.
  EXPECT_TRUE(got.error().text().starts_with("couldn't save /proc/station.txt: ")) << got.error().text();
}

TEST_F(StationFile, ReplacesTheFileWholeWithAPrivateOne) {
  write_file("station=short\nkey=old\n");
  fs::permissions(path_, fs::perms(0644));
  const fs::path link = dir_ / "old-station.txt";
  // The hard link shares the file's inode, so any write into the existing file would show through
  // the link.
  fs::create_hard_link(path_, link);

  auto got = load_or_create_station(path_, "https://r");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(read_setting(read_file(), "key"), got->key);
  EXPECT_EQ(fs::status(path_).permissions(), fs::perms(0600));
  // The old file was never opened for writing: a new one took its name.
  std::ifstream old(link);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), {}), "station=short\nkey=old\n");
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(path_.parent_path())) names.insert(entry.path().filename());
  // Only the final file and the kept ".old" copy remain, so the temporary file was renamed into
  // place.
  EXPECT_EQ(names, (std::set<std::string>{"station.txt", "station.txt.old"})) << "no temporary file is left behind";
}

TEST_F(StationFile, RefusesWhatIsNotARegularFileWithinTheBound) {
  const std::string valid = "station=abcdef\nkey=" + KEY32 + "\n";
  const fs::path target = dir_ / "target.txt";
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string cause;
  };
  // Each case makes something a read could hang on or never finish: a link to an endless device, a
  // FIFO with no writer, a folder, or a file over the size bound.
  const std::vector<Case> cases = {
      {"symbolic link to /dev/zero", [&] { fs::create_symlink("/dev/zero", path_); }, "not a regular file"},
      {"symbolic link to a FIFO",
       [&] {
         ASSERT_EQ(mkfifo(target.c_str(), 0600), 0);
         fs::create_symlink(target, path_);
       },
       "not a regular file"},
      {"FIFO", [&] { ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0); }, "not a regular file"},
      {"folder", [&] { fs::create_directory(path_); }, "not a regular file"},
      {"file over 64 KiB", [&] { write_file(valid + "# " + std::string(64 * 1024, 'x') + "\n"); },
       "larger than 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty folder with no leftover target.
    fs::remove_all(path_.parent_path());
    fs::remove(target);
    fs::create_directories(path_.parent_path());
    c.make();
    auto status_before = fs::symlink_status(path_).type();

    // Bounded: a read that blocks or never ends is itself the failure.
    auto call = std::async(std::launch::async, [&] { return load_or_create_station(path_, "https://r"); });
    if (call.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << "load_or_create_station did not return";
      // The future from std::async waits for its task when destroyed at the end of this iteration.
      // Opening the FIFO for writing releases a reader blocked in open, so that wait can end.
      int writer = open(path_.c_str(), O_WRONLY | O_NONBLOCK);  // lets a reader blocked on the FIFO go
      if (writer >= 0) close(writer);
      continue;
    }
    auto got = call.get();
    if (got) {
      ADD_FAILURE() << "accepted";
      continue;
    }
    EXPECT_EQ(got.error().text(), "couldn't read " + path_.string() + ": " + c.cause);
    // Comparing the type from symlink_status shows that a link stays a link and a FIFO stays a
    // FIFO.
    EXPECT_EQ(fs::symlink_status(path_).type(), status_before) << "left as it was";
  }
}

TEST(ReadSetting, LinesAndValues) {
  // The first "key" line wins, and its value is trimmed of spaces and the trailing \r. Names must
  // match exactly, so "keys" and "KEY" are not found. An empty value gives an empty string, not
  // nullopt.
  EXPECT_EQ(read_setting("a=1\nkey= x y \r\nkey=2", "key"), "x y");
  EXPECT_EQ(read_setting("key=", "key"), "");
  EXPECT_EQ(read_setting("key=value\r", "key"), "value");  // trimmed as white space
  EXPECT_EQ(read_setting("keys=1\nKEY=2", "key"), std::nullopt);
  EXPECT_EQ(read_setting("", "key"), std::nullopt);
}

TEST(HexLower, TwoLowercaseDigitsPerByte) {
  EXPECT_EQ(hex_lower({}), "");
  // Each byte becomes two lowercase hex digits, with the leading zero kept.
  EXPECT_EQ(hex_lower({0x00, 0x0a, 0x10, 0xab, 0xff}), "000a10abff");
}

// Sets or unsets environment variables for one test and puts them back afterwards.
class Env {
 public:
  // The value from before the test is saved only the first time a name is set here, so repeated
  // sets still restore the original. A null value unsets the variable.
  void set(const char* name, const char* value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Puts back each saved value and unsets each variable that did not exist before the test.
  ~Env() {
    for (auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// APPDATA wins whenever it is set, even when empty, in which case the path becomes relative.
// Otherwise HOME is used, and with neither set the path is relative.
TEST(StationPath, AppDataThenHomeThenRelative) {
  Env env;
  env.set("APPDATA", "/data/app");
  env.set("HOME", "/home/u");
  EXPECT_EQ(station_path(), fs::path("/data/app/quorvine/station.txt"));
  env.set("APPDATA", "");
  EXPECT_EQ(station_path(), fs::path("quorvine/station.txt"));  // set but empty still counts
  env.set("APPDATA", nullptr);
  EXPECT_EQ(station_path(), fs::path("/home/u/quorvine/station.txt"));
  env.set("HOME", nullptr);
  EXPECT_EQ(station_path(), fs::path("quorvine/station.txt"));
}

TEST(RelayBaseUrl, EnvironmentOrBuiltIn) {
  Env env;
  env.set("QUORVINE_RELAY_URL", nullptr);
  // With the variable unset, the built-in address is https with only a host: no path and no
  // trailing slash.
  const std::string built_in = relay_base_url();
  EXPECT_TRUE(built_in.starts_with("https://"));
  EXPECT_FALSE(built_in.ends_with("/"));
  EXPECT_EQ(built_in.find('/', 8), std::string::npos) << "scheme and host only";

  // Empty or whitespace-only values fall back to the built-in address, as does a value that is not
  // valid UTF-8. Trailing slashes are dropped, and a path is kept. Other leading or trailing
  // whitespace is kept as given.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"   ", built_in},
      {"", built_in},
      {"https://relay.test//", "https://relay.test"},
      {"http://relay.test:8080/base/", "http://relay.test:8080/base"},
      {" https://relay.test", " https://relay.test"},
      {"https://relay.test \t", "https://relay.test \t"},
      {"https://r\xff", built_in},
  };
  for (const auto& [value, want] : cases) {
    env.set("QUORVINE_RELAY_URL", value);
    EXPECT_EQ(relay_base_url(), want) << "value '" << value << "'";
  }
}

}  // namespace
}  // namespace qv::online
