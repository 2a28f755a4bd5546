// Log pipeline throughput: how many bytes per second the log pipe, the logger thread and
// the log files carry from a writing process to disk, against `cat` writing the same bytes
// to a file in the same run.
//
//   log_pipeline_bench [MEGABYTES] [ROUNDS]      defaults: 256 and 3
//
// Both paths run the same producer, `cat SOURCE`: once with its standard output in the log
// pipe (as a server the daemon starts writes into it), once redirected to a plain file. The
// pipeline's time runs until the logger has stopped, so every byte is in the log files. The
// files rotate at the default 4 MiB; up to 1000 are kept, so that, as for cat, no file is
// deleted while the clock runs (deleting a file costs as much as writing it). Blocks go to no
// output listener. A third figure shows the floor that the pipe's reads set: the same pipe
// drained in reads of logging::kPipeReadSize bytes that are thrown away. Prints one JSON line per round (the
// rates measured one after the other, and the pipeline's ratio to cat), then the best
// rates, the ratio of the best and the median of the ratios.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "log/logger.h"
#include "platform/log_pipe.h"
#include "platform/system_info.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

/// Text lines of log-like length and varying content, `megabytes` MiB in all.
void WriteSource(const std::string& path, size_t megabytes) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937 random(42);
  std::string line;
  for (size_t written = 0; written < megabytes << 20; written += line.size()) {
    line = "VARA 12 Dec 17:09:54 - tcp://127.0.0.1:" + std::to_string(random() % 65536) +
           ":GetNrCPU(\"" + std::string(random() % 120, static_cast<char>('a' + random() % 26)) +
           "\")\n";
    out << line;
  }
}

double ThroughLogPipe(const std::string& source, const std::string& logDirectory) {
  fs::remove_all(logDirectory);
  fs::create_directories(logDirectory);
  logging::LogSettings settings;
  settings.logFilePath = logDirectory + "/vara.log";
  settings.maxNumberLogFiles = 1000;
  logging::Logger logger(settings);
  logger.Redirect();
  logger.Start(nullptr);
  auto start = Clock::now();
  int status = std::system(("cat '" + source + "'").c_str());
  logger.Stop();
  double seconds = Seconds(start);
  if (status != 0) std::fprintf(stderr, "cat failed: %d\n", status);
  return seconds;
}

/// The log pipe drained by a thread in reads of kPipeReadSize bytes, nothing else done.
double ReadsOnly(const std::string& source) {
  platform::LogPipe pipe;
  pipe.Open();
  std::thread reader([&pipe] {
    std::vector<char> block(logging::kPipeReadSize);
    for (;;) {
      long n = pipe.TryRead(block.data(), block.size());
      if (n < 0 || (n == 0 && pipe.Wait(-1) == platform::LogPipe::Woken::Stopped)) break;
    }
  });
  auto start = Clock::now();
  int status = std::system(("cat '" + source + "'").c_str());
  pipe.RestoreOutput();
  reader.join();
  double seconds = Seconds(start);
  pipe.Close();
  if (status != 0) std::fprintf(stderr, "cat failed: %d\n", status);
  return seconds;
}

double CatToFile(const std::string& source, const std::string& target) {
  fs::remove(target);
  auto start = Clock::now();
  int status = std::system(("cat '" + source + "' > '" + target + "'").c_str());
  double seconds = Seconds(start);
  if (status != 0) std::fprintf(stderr, "cat failed: %d\n", status);
  return seconds;
}

uintmax_t BytesIn(const std::string& directory) {
  uintmax_t total = 0;
  for (const auto& entry : fs::directory_iterator(directory)) total += entry.file_size();
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const char* tmp = std::getenv("TMPDIR");
  fs::path work = fs::path(tmp && *tmp ? tmp : "/tmp") /
                 ("vara_log_bench." + std::to_string(platform::ProcessId()));
  fs::create_directories(work);
  const std::string source = (work / "source").string(), logs = (work / "logs").string(),
                    copy = (work / "copy").string();
  WriteSource(source, megabytes);
  const double bytes = static_cast<double>(fs::file_size(source));
  // Let both paths start from a source in the page cache.
  CatToFile(source, copy);

  double bestPipe = 0, bestCat = 0, bestReads = 0;
  std::vector<double> ratios;
  for (int round = 1; round <= rounds; ++round) {
    double pipe = bytes / ThroughLogPipe(source, logs) / 1e6;
    uintmax_t logged = BytesIn(logs);
    double cat = bytes / CatToFile(source, copy) / 1e6;
    double reads = bytes / ReadsOnly(source) / 1e6;
    bestPipe = std::max(bestPipe, pipe);
    bestReads = std::max(bestReads, reads);
    bestCat = std::max(bestCat, cat);
    ratios.push_back(pipe / cat);
    std::printf("{\"round\": %d, \"log_pipeline_MBps\": %.1f, \"cat_MBps\": %.1f, \"ratio\": %.3f, "
                "\"reads_only_MBps\": %.1f, \"bytes\": %.0f, \"bytes_in_log_files\": %ju}\n",
                round, pipe, cat, pipe / cat, reads, bytes, logged);
    std::fflush(stdout);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("{\"best_log_pipeline_MBps\": %.1f, \"best_cat_MBps\": %.1f, \"ratio_of_bests\": %.3f, "
              "\"median_ratio\": %.3f, \"target_ratio\": 0.25, \"best_reads_only_MBps\": %.1f}\n",
              bestPipe, bestCat, bestPipe / bestCat, ratios[ratios.size() / 2], bestReads);
  fs::remove_all(work);
  return 0;
}
