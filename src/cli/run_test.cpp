/*
 * Drives whole runs through runWith with test doubles and checks the summary on out, the log on
 * err and the writes made. Harness holds the common set-up: add puts a file in a temporary tree
 * with the result its processing will give, and run then builds the RunDeps around these records.
 * Results must be in place before run, because process looks them up without a lock. Time is a
 * counter that moves one tick per reading, which makes elapsed times and progress lines exact.
 * Tests of costs and exceptions fill in their own RunDeps, and the last ones also call the memory
 * helpers directly.
 */
#include "cli/run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <new>
#include <system_error>
#include <set>
#include <thread>

#include "base/format.h"
#include "base/testing/temp_tree.h"
#include "cli/testing_model.h"
#include "dotdata/dotdata.h"

namespace vorn::cli {
namespace {

using testdir::TempTree;
using testing::FakeModel;

// Carriage return, then the terminal sequence that clears to the end of the line: it wipes a
// progress line before something else is printed.
constexpr const char* kErase = "\r\033[K";

// A run over a temporary tree with canned results per file name.
struct Harness {
  TempTree tree;
  std::map<std::string, result> canned;  // by path relative to the root
  std::set<std::string> failWrites;      // relative paths whose write fails
  std::set<std::string> doneWrites;      // relative paths another run finished meanwhile
  std::vector<std::string> written;      // relative paths written
  std::mutex mu;
  int64_t tick = 0;  // the clock advances by this per reading
  std::atomic<int64_t> clock{0};
  int workers = 3;
  StringStream out, err;

  Harness() { err.terminal = true; }  // the progress line as a terminal shows it

  // Holds for paths below the root: the + 1 skips the slash, so with root "/t" the path "/t/a.wav"
  // gives "a.wav".
  std::string rel(const std::string& path) const { return path.substr(tree.root().size() + 1); }

  // Leaves open unset, so the run falls back on readFile. The lambdas refer to the harness itself,
  // which must outlive the run.
  std::optional<Error> run(const model::Model& m) {
    RunDeps d;
    d.readFile = [&](const std::string& p) -> Result<Buffer<uint8_t>> {
      // A file that is in the tree but has no canned result plays the unreadable one; its error
      // reaches process as job.err.
      if (canned.count(rel(p)) == 0) return std::unexpected(Error("open " + p + ": denied"));
      return Buffer<uint8_t>{1, 2, 3};
    };
    d.process = [&](job j, const model::Model&) {
      // A failed job must not get as far as canned.at, which throws for a path without an entry.
      result r = j.err ? result{} : canned.at(rel(j.path));
      r.path = j.path;
      if (j.err) r.err = j.err;
      return r;
    };
    d.write = [&](const result& r, std::string_view filter) -> std::optional<Error> {
      EXPECT_EQ(filter, "kiwi-vorn-v4");
      std::lock_guard l(mu);
      // Both refusals return before the push below, so written holds successful writes alone.
      if (failWrites.count(rel(r.path))) return Error("disk full");
      if (doneWrites.count(rel(r.path))) {
        return Error("already contains filter (refusing to clobber)", dotdata::ErrAlreadyDone);
      }
      written.push_back(rel(r.path));
      return std::nullopt;
    };
    // fetch_add gives the value before the step, so a tick of 200 ms yields readings of 0, 200,
    // 400 ms and so on.
    d.now = [&] { return clock.fetch_add(tick); };
    d.workers = workers;
    return runWith(tree.root(), m, out, err, d);
  }

  void add(const std::string& relPath, result r) {
    tree.file(relPath);
    canned[relPath] = std::move(r);
  }
};

// A successful result with one call per label. The calls start 2.5 apart: the second is {2.5,
// 12.5, 3}. They are built before labels is moved from, since the loop needs its size.
result ok(double duration, std::vector<dotdata::Label> labels = {}) {
  result r;
  r.duration = duration;
  r.rate = 16000;
  for (size_t i = 0; i < labels.size(); ++i) r.calls.push_back({2.5 * i, 2.5 * i + 10, 3});
  r.labels = std::move(labels);
  return r;
}

TEST(Run, EmptyFolderSummary) {
  Harness h;
  h.tick = 1'000'000;  // 1 ms between readings of the clock
  const FakeModel model(false, "kiwi-vorn-v4");
  ASSERT_FALSE(h.run(model));
  EXPECT_EQ(h.err.text, kErase);  // no progress line, only the erase
  // The clock is read at 0 and again at 1 ms, hence the elapsed time; with no audio the speed is
  // 0x.
  EXPECT_EQ(h.out.text,
            "model: kiwi-vorn-v4\n"
            "files: 0 done, 0 already done, 0 failed, 0 truncated; .data written: 0\n"
            "audio: 0.0 hours\n"
            "calls: 0\n"
            "elapsed: 1ms  (0x realtime, 3 workers)\n");
}

TEST(Run, CountingRules) {
  Harness h;
  h.tick = 2'000'000'000;  // every result writes a progress line
  const dotdata::Label female{"Kiwi", "Female", 70}, male{"Kiwi", "Male", 70};
  // With an empty second part the summary prints the first part alone, without a slash: "Don't
  // Know 1" beside "Kiwi/Male 2".
  const dotdata::Label unknown{"Don't Know", "", 0};
  h.add("a.wav", ok(1800, {female, male, male}));
  h.add("b.wav", ok(1800, {unknown}));
  h.add("c.wav", ok(600));  // decodes, no calls: done, no write
  result bad;
  bad.err = Error("x: bad WAV: no fmt chunk");
  h.add("d.wav", bad);
  result salvaged = ok(60, {male});
  salvaged.truncated = true;
  h.add("e.wav", salvaged);  // truncated and its write fails: counts as both
  h.failWrites.insert("e.wav");
  h.tree.file("f.wav");  // unreadable
  result refused = ok(60);
  refused.truncated = true;
  refused.refusal = Error("g.wav.data already contains filter 'kiwi-vorn-v4' (refusing to clobber)",
                          dotdata::ErrAlreadyDone);
  h.add("g.wav", refused);  // finished by an earlier run, known before detection
  result unwritable = ok(60);
  unwritable.refusal = Error("cannot write its annotation file beside it: permission denied");
  h.add("h.wav", unwritable);      // any other refusal before detection is a failure
  h.add("i.wav", ok(60, {male}));  // finished by another run meanwhile: met at the write
  h.doneWrites.insert("i.wav");
  const FakeModel model(false, "kiwi-vorn-v4");
  ASSERT_FALSE(h.run(model));

  const std::string r = h.tree.root() + "/";
  // Done are a, b and c; already done g and i; failed d, e, f and h. Audio covers the done files:
  // 1800 + 1800 + 600 = 4200 s, shown as 1.2 hours. The clock is read at the start, at each of the
  // nine results and at the end, so it stops at 10 x 2 s = 20 s, and 4200 / 20 = 210. The calls
  // are three from a and one from b; those of e and i do not count, as their writes did not
  // succeed.
  EXPECT_EQ(h.out.text,
            "model: kiwi-vorn-v4\n"
            "files: 3 done, 2 already done, 4 failed, 2 truncated; .data written: 2\n"
            "audio: 1.2 hours\n"
            "calls: 4  Don't Know 1  Kiwi/Female 1  Kiwi/Male 2\n"
            "elapsed: 20s  (210x realtime, 3 workers)\n");
  // Workers finish in no fixed order, so the paths are sorted before the comparison.
  std::sort(h.written.begin(), h.written.end());
  EXPECT_EQ(h.written, (std::vector<std::string>{"a.wav", "b.wav"}));
  // Log lines each replace the progress line.
  for (const std::string& line :
       {"FAILED " + r + "d.wav: x: bad WAV: no fmt chunk", "truncated (salvaged) " + r + "e.wav",
        "FAILED " + r + "e.wav: disk full", "FAILED " + r + "f.wav: open " + r + "f.wav: denied",
        "truncated (salvaged) " + r + "g.wav\n\r\033[Kalready done " + r + "g.wav",
        "FAILED " + r + "h.wav: cannot write its annotation file beside it: permission denied",
        "already done " + r + "i.wav"}) {
    // The g.wav entry holds two log lines with the erase between them, which also pins their
    // order: truncated first, then already done. The order between files is left open.
    EXPECT_NE(h.err.text.find(kErase + line + "\n"), std::string::npos) << line;
  }
  // The errors of g.wav and i.wav both carry this text; the log must show its own "already done"
  // wording in its place.
  EXPECT_EQ(h.err.text.find("refusing to clobber"), std::string::npos) << h.err.text;
  EXPECT_NE(h.err.text.find("\r9/9 files  "), std::string::npos);
  // The erase comes last, so no remnant of the progress line is left on the terminal.
  EXPECT_TRUE(h.err.text.ends_with(kErase));
}

TEST(Run, InAFileOrAPipeTheLogHasPlainLinesOnly) {
  Harness h;
  h.err.terminal = false;
  h.tick = 2'000'000'000;  // on a terminal every result would write a progress line
  h.add("a.wav", ok(60, {{"Kiwi", "Male", 70}}));
  result bad;
  bad.err = Error("x: bad WAV: no fmt chunk");
  h.add("b.wav", bad);
  result salvaged = ok(60);
  salvaged.truncated = true;
  h.add("c.wav", salvaged);
  const FakeModel model(false, "kiwi-vorn-v4");
  ASSERT_FALSE(h.run(model));
  const std::string r = h.tree.root() + "/";
  std::vector<std::string> lines;
  std::string_view text = h.err.text;
  // The loop below drops whatever follows the last newline, so the text has to end with one.
  ASSERT_TRUE(text.ends_with('\n')) << text;
  for (size_t end; (end = text.find('\n')) != std::string_view::npos; text.remove_prefix(end + 1)) {
    lines.emplace_back(text.substr(0, end));
  }
  // First what the run covers, for a reader of the saved log; then the files' lines.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "listed 3 files under " + h.tree.root());
  // The "listed" line must come first and stays out of the sort; the file lines after it arrive in
  // any order.
  std::sort(lines.begin() + 1, lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"listed 3 files under " + h.tree.root(),
                                             "FAILED " + r + "b.wav: x: bad WAV: no fmt chunk",
                                             "truncated (salvaged) " + r + "c.wav"}));
  // c.wav is truncated but was processed, so it counts as done and as truncated.
  EXPECT_TRUE(h.out.text.starts_with(
      "model: kiwi-vorn-v4\nfiles: 2 done, 0 already done, 1 failed, 1 truncated;"))
      << h.out.text;
}

TEST(Run, DummyModelWritesNothing) {
  Harness h;
  h.tick = 1'000'000;
  h.add("a.wav", ok(3600, {{"Kiwi", "Male", 70}}));
  const FakeModel model(true, "kiwi-vorn-v4");
  ASSERT_FALSE(h.run(model));
  // Nothing is written, yet the file still counts as done and its call is still in the summary.
  EXPECT_TRUE(h.written.empty());
  EXPECT_TRUE(h.out.text.starts_with(
      "dummy model: no .data written\nmodel: kiwi-vorn-v4\n"
      "files: 1 done, 0 already done, 0 failed, 0 truncated; .data written: 0\n"
      "audio: 1.0 hours\ncalls: 1  Kiwi/Male 1\n"));
}

TEST(Run, ProgressAtMostEvery500ms) {
  Harness h;
  h.workers = 1;
  h.tick = 200'000'000;  // clock readings 200 ms apart
  for (char c = 'a'; c <= 'f'; ++c) h.add(std::string(1, c) + ".wav", ok(1));
  const FakeModel model(false, "kiwi-vorn-v4");
  ASSERT_FALSE(h.run(model));
  // Start at 0, results read the clock at 200, 400 … 1200 ms: lines at 200, 800 (600 ms
  // later) and the one after 500 ms more would be 1400, beyond the last result.
  std::vector<std::string> lines;
  // Cuts the text at each carriage return. For the last piece end is npos, and substr stops at the
  // end of the text. The final erase begins with a carriage return too, so it forms a piece of its
  // own.
  for (size_t pos = 0; (pos = h.err.text.find('\r', pos)) != std::string::npos; ++pos) {
    const size_t end = h.err.text.find('\r', pos + 1);
    lines.push_back(h.err.text.substr(pos, end - pos));
  }
  // Each file is 1 s of audio: 1 s after 0.2 s and 4 s after 0.8 s are both 5x. The results at 400
  // and 600 ms come less than 500 ms after the first line and print nothing.
  EXPECT_EQ(lines, (std::vector<std::string>{"\r1/6 files  5x realtime", "\r4/6 files  5x realtime",
                                             kErase}));
}

TEST(Run, FolderErrors) {
  TempTree t;
  t.file("plain.wav");
  const FakeModel model(false, "kiwi-vorn-v4");
  StringStream out, err;
  // Left without collaborators: calling an empty std::function would throw, so the folder has to
  // be refused before any of them is needed.
  RunDeps d;
  for (const std::string& bad : {t.path("plain.wav"), t.path("missing"), std::string("-help")}) {
    auto e = runWith(bad, model, out, err, d);
    ASSERT_TRUE(e) << bad;
    EXPECT_EQ(e->Message(), bad + " is not a folder");
  }
  // The error is handed back to the caller and nothing is printed, not even the model line.
  EXPECT_EQ(out.text, "");
  EXPECT_EQ(err.text, "");
}

TEST(Run, MemoryBudgetBoundsFilesInFlight) {
  for (const int64_t budget : {int64_t{10}, int64_t{12}, int64_t{1000}}) {
    Harness h;
    h.workers = 4;
    h.tick = 1'000'000;
    for (char c = 'a'; c <= 'l'; ++c) h.add(std::string(1, c) + ".wav", ok(1));
    std::atomic<int> inMemory{0}, most{0};
    RunDeps d;
    // Eleven files cost 6 and l.wav costs 50. A budget of 10 has no room for a second file (6 + 6
    // = 12), one of 12 has room for two, and one of 1000 holds all 116.
    d.fileSize = [&](const std::string& p) { return p.ends_with("/l.wav") ? 50 : 6; };
    d.readFile = [&](const std::string&) -> Result<Buffer<uint8_t>> {
      most = std::max(most.load(), ++inMemory);
      return Buffer<uint8_t>(6);
    };
    d.process = [&](job j, const model::Model&) {
      // Keeps each file in memory for a moment, so that files would overlap if the budget let
      // them.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      result r = h.canned.at(h.rel(j.path));
      r.path = j.path;
      // Counted down before the return, so a file read after process has returned is not counted
      // together with this one.
      --inMemory;
      return r;
    };
    d.write = [](const result&, std::string_view) { return std::optional<Error>(); };
    d.now = [&] { return h.clock.fetch_add(h.tick); };
    d.workers = h.workers;
    d.memoryBudget = budget;
    const FakeModel model(false, "kiwi-vorn-v4");
    ASSERT_FALSE(runWith(h.tree.root(), model, h.out, h.err, d));
    // l.wav is larger than any budget here and still runs (alone when it must).
    EXPECT_NE(h.out.text.find("files: 12 done, 0 already done, 0 failed"), std::string::npos)
        << budget;
    if (budget < 12) {
      EXPECT_EQ(most.load(), 1) << budget;
    } else if (budget == 12) {
      // An upper bound, not an exact count: two files may be in flight at once, but timing decides
      // whether they are.
      EXPECT_LE(most.load(), 2);
    }
  }
}

TEST(Run, AFileThatCannotFitFailsAloneAndTheRunGoesOn) {
  Harness h;
  h.workers = 3;
  for (const char* name : {"a.wav", "big.wav", "c.wav"}) h.add(name, ok(60));
  std::atomic<int> opened{0};
  RunDeps d;
  d.open = [&](const std::string& p) -> Result<Opened> {
    ++opened;
    Opened o;
    // big.wav needs 3 GiB against a limit of 1 GiB. The other two take 40 MiB each and fit
    // together in the budget of 512 MiB. The source stays null, which is fine here because this
    // process does not touch it.
    o.cost = p.ends_with("/big.wav") ? int64_t{3} << 30 : int64_t{40} << 20;
    return o;
  };
  d.process = [&](job j, const model::Model&) {
    // The file that cannot fit reaches the worker only as its failure.
    EXPECT_EQ(j.path.ends_with("/big.wav"), j.err.has_value());
    result r = j.err ? result{} : h.canned.at(h.rel(j.path));
    r.path = j.path;
    if (j.err) r.err = j.err;
    return r;
  };
  d.write = [](const result&, std::string_view) { return std::optional<Error>(); };
  d.now = [&] { return h.clock.fetch_add(1'000'000); };
  d.workers = h.workers;
  d.memoryLimit = int64_t{1} << 30;
  d.memoryBudget = d.memoryLimit / 2;
  const FakeModel model(false, "kiwi-vorn-v4");
  ASSERT_FALSE(runWith(h.tree.root(), model, h.out, h.err, d));
  // big.wav is opened as well, since its cost is known only from open.
  EXPECT_EQ(opened.load(), 3);
  EXPECT_NE(h.out.text.find("files: 2 done, 0 already done, 1 failed"), std::string::npos)
      << h.out.text;
  const std::string big = h.tree.path("big.wav");
  // The path appears twice, once from the log line and once from the error's own message. 3 GiB is
  // 3072 MiB.
  EXPECT_NE(h.err.text.find("FAILED " + big + ": " + big +
                            ": not enough memory: processing it needs about 3072 MiB, 1024 MiB "
                            "available\n"),
            std::string::npos)
      << h.err.text;
}

TEST(Run, TheMemoryLimitIsTheSmallestOfWhatBinds) {
  constexpr int64_t GiB = int64_t{1} << 30;
  struct Case {
    const char* name;
    MemoryLimits limits;
    int64_t want;  // before the program's own share
  };
  // A zero stands for a limit that is not set and must not win as the smallest: 24 GiB physical
  // with zeros elsewhere gives 24 GiB.
  const std::vector<Case> cases = {
      {"physical only", {24 * GiB, 0, 0, 0}, 24 * GiB},
      {"a cgroup below physical", {24 * GiB, GiB, 0, 0}, GiB},
      {"a data limit", {24 * GiB, 8 * GiB, 0, 2 * GiB}, 2 * GiB},
      {"address space counts half", {24 * GiB, 0, 4 * GiB, 0}, 2 * GiB},
      {"a cgroup above physical", {4 * GiB, 64 * GiB, 0, 0}, 4 * GiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t one = memoryLimit(c.limits, 1), many = memoryLimit(c.limits, 15);
    EXPECT_LT(one, c.want);
    // The exact share of the program is left open; with one worker it must be more than nothing
    // and less than 100 MiB.
    EXPECT_GT(one, c.want - (int64_t{100} << 20));
    EXPECT_LT(many, one);  // each worker's own share comes off
    EXPECT_EQ(memoryBudget(many), many / 2);
  }
}

// Running short of memory anywhere in a file's work (opening it, processing
// it, a task it needs that cannot start, writing its annotation file) fails
// that file alone, with the memory message; the run ends with its summary.
TEST(Run, RunningOutOfMemoryFailsTheFileAlone) {
  Harness h;
  h.workers = 3;
  h.tick = 1'000'000;
  for (const char* name :
       {"a.wav", "open.wav", "process.wav", "thread.wav", "write.wav", "z.wav"}) {
    h.add(name, ok(60, {{"Kiwi", "Male", 70}}));
  }
  RunDeps d;
  d.open = [&](const std::string& p) -> Result<Opened> {
    if (p.ends_with("/open.wav")) throw std::bad_alloc();
    // A cost of 0 keeps the budget out of this test, so the failures come from the exceptions
    // alone.
    return Opened{};
  };
  d.process = [&](job j, const model::Model&) {
    if (j.path.ends_with("/process.wav")) throw std::bad_alloc();
    if (j.path.ends_with("/thread.wav")) {
      // This is the error std::thread throws when the system cannot start another thread.
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    result r = j.err ? result{} : h.canned.at(h.rel(j.path));
    r.path = j.path;
    if (j.err) r.err = j.err;
    return r;
  };
  d.write = [&](const result& r, std::string_view) -> std::optional<Error> {
    if (r.path.ends_with("/write.wav")) throw std::bad_alloc();
    return std::nullopt;
  };
  d.now = [&] { return h.clock.fetch_add(h.tick); };
  d.workers = h.workers;
  const FakeModel model(false, "kiwi-vorn-v4");
  ASSERT_FALSE(runWith(h.tree.root(), model, h.out, h.err, d));
  // Six files less the four that throw leaves a.wav and z.wav, both done and written.
  EXPECT_NE(
      h.out.text.find("files: 2 done, 0 already done, 4 failed, 0 truncated; .data written: 2"),
      std::string::npos)
      << h.out.text;
  for (const char* name : {"open.wav", "process.wav", "thread.wav", "write.wav"}) {
    const std::string p = h.tree.path(name);
    EXPECT_NE(h.err.text.find("FAILED " + p + ": " + p + ": not enough memory to process the file\n"),
              std::string::npos)
        << name << "\n"
        << h.err.text;
  }
}

TEST(Run, OnlyALackOfMemoryCountsAsOne) {
  // The auto parameter keeps the exact type of each exception; taking a base class by value would
  // slice it before it is stored.
  const auto of = [](auto e) { return isOutOfMemory(std::make_exception_ptr(e)); };
  EXPECT_TRUE(of(std::bad_alloc()));
  // A container asked to grow past its largest possible size throws this, and it counts as a lack
  // of memory too.
  EXPECT_TRUE(of(std::length_error("vector")));
  EXPECT_TRUE(of(std::system_error(std::make_error_code(std::errc::not_enough_memory))));
  // For a system_error the code decides, not the type: the same class with another code is an
  // ordinary failure.
  EXPECT_FALSE(of(std::system_error(std::make_error_code(std::errc::invalid_argument))));
  EXPECT_FALSE(of(std::runtime_error("x")));
}

}  // namespace
}  // namespace vorn::cli
