// Compression: zip and 7z from argument vectors, the archiver's priority,
// splitting a large dump into parts that are archived one by one.
#include <algorithm>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "definitions/definitions.h"
#include "dump_task/dump_task.h"
#include "helper/files.h"
#include "helper/process.h"

namespace korvex {

namespace {

// The job owner's 7z switches, split at blanks. Only switches that change how
// the archive is compressed pass ("-m..." in any letter case: method, level,
// threads, solid blocks, header encryption, filters, time stamps); every
// other switch can read or write other files ("-u...!<path>", "-sfx<file>",
// "-sa..."), and a word that is no switch would be read as a file name.
std::vector<std::string> allowed_options(const std::string& text) {
  std::vector<std::string> words;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = std::min(text.find(' ', start), text.size());
    if (end > start) words.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  for (const std::string& word : words) {
    const bool method = word.size() > 2 && word[0] == '-' && (word[1] == 'm' || word[1] == 'M') &&
                        word.find('!') == std::string::npos;
    if (!method) throw Error("compression option '" + word + "' is not allowed");
  }
  return words;
}

// A path as a program argument that can never be read as a switch.
std::string path_argument(const std::string& path) { return path.starts_with("-") ? "./" + path : path; }

// "%Y%m%d%H%M" of `now` in local time.
std::string local_stamp(std::time_t now) {
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d%H%M", &local);
  return text;
}

}  // namespace

std::vector<std::string> BackupJob::compress_backup(const std::string& path_to_backup, const std::string& backup_name,
                                                    const std::string& compress_extension,
                                                    const std::string& backup_extension) {
  return handle_exceptions_of_class_method([&] {
    info("try to compress a backup");
    made_archives_.clear();
    hand_over([&](Map& job) { run_journal.compress_backup_log(job, backup_name + backup_extension); });
    const std::string source = path_to_backup + backup_name + backup_extension;
    const long long max_size = settings.compression.max_file_size;
    // Folders are never split.
    if (!std::filesystem::is_directory(source) && held(run.size, "Size") > max_size) {
      info("a backup file size is more then " + std::to_string(max_size));
      const std::string split_folder = path_to_backup + local_stamp(clock());
      create_directory(split_folder, 0700);
      try {
        // Part k is <name>.<kkk><dump extension>, k from 001.
        CommandOptions split_options;
        split_options.output_folder = split_folder;
        run_command({"split", "-e", "-b", std::to_string(max_size), "-a", "3", "--numeric-suffixes=1",
                     "--additional-suffix=" + backup_extension, "--", path_argument(source),
                     split_folder + "/" + backup_name + "."},
                    split_options);
        compress_split_files(path_to_backup, compress_extension, backup_extension, split_folder);
      } catch (...) {
        remove_file_or_dir({split_folder});
        throw;
      }
    } else {
      compress_file(path_to_backup, backup_name, compress_extension, backup_extension);
    }
    return made_archives_;
  });
}

std::vector<std::string> BackupJob::compress_split_files(const std::string& path_to_backup,
                                                         const std::string& compress_extension,
                                                         const std::string& file_extension,
                                                         const std::string& path_to_splitted_files) {
  return handle_exceptions_of_class_method([&] {
    info("get file names from a dir");
    std::vector<std::string> parts;
    for (const auto& entry : std::filesystem::directory_iterator(path_to_splitted_files)) {
      parts.push_back(entry.path().filename().string());
    }
    std::sort(parts.begin(), parts.end());
    std::vector<std::string> archives;
    const std::string folder = path_to_splitted_files + "/";
    for (const std::string& part : parts) {
      info("compress a file " + part);
      if (!part.ends_with(file_extension)) throw Error("unexpected file " + part + " among the parts of a dump");
      const std::string stem = part.substr(0, part.size() - file_extension.size());
      compress_file(folder, stem, compress_extension, file_extension);
      // The part's archive goes beside the dump; its source part goes now.
      std::filesystem::rename(folder + stem + compress_extension, path_to_backup + stem + compress_extension);
      archives.push_back(stem + compress_extension);
      remove_file_or_dir({folder + part});
    }
    remove_file_or_dir({path_to_splitted_files});
    return archives;
  });
}

void BackupJob::compress_file(const std::string& path_to_backup, const std::string& backup_name,
                              const std::string& compress_extension, const std::string& backup_extension) {
  handle_exceptions_of_class_method([&] {
    info("try to compress a file");
    const std::string archive = path_argument(path_to_backup + backup_name + compress_extension);
    const std::string source = path_argument(path_to_backup + backup_name + backup_extension);
    const CompressionSettings& compression = settings.compression;
    const std::string& engine = compression.engine;
    const std::string& level_name = compression.level;
    if (!COMPRESSION_LEVELS.contains(engine)) throw Error("unknown compression engine '" + engine + "'");
    const Map& levels = COMPRESSION_LEVELS[engine];
    if (!levels.contains(level_name)) throw Error("unknown compression level '" + level_name + "'");
    const std::string level = text_of(levels.at(level_name), "CompressionLevel");
    const bool encrypted = compression.encryption_enabled;
    info(encrypted ? "compress a backup with an encryption" : "compress a backup without an encryption");

    CommandOptions options;
    options.output_folder = path_to_backup;
    std::string password;
    if (encrypted) {
      password = compression.password;
      // 7z reads the password as one line.
      if (password.find_first_of("\r\n") != std::string::npos) {
        throw Error("the archive password holds a line break");
      }
      options.stdin_text = password + "\n";
    }
    // 7z makes ZipCrypto zips only from ASCII passwords; with any other
    // character it fails with a bare E_INVALIDARG.
    if (encrypted && engine != COMPRESSION_ENGINE_7Z &&
        std::any_of(password.begin(), password.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
      throw Error(
          "the archive password holds a character outside ASCII, which an encrypted zip cannot take; use the 7z "
          "format (AES-256) or an ASCII password");
    }
    const bool is_folder = std::filesystem::is_directory(source);
    std::vector<std::string> argv;
    if (engine == COMPRESSION_ENGINE_7Z) {
      argv = {"7z", "a", level};
      for (std::string& option : allowed_options(compression.command_line_options)) argv.push_back(std::move(option));
      if (encrypted) argv.push_back("-p");
      // Names are taken as they are, never as wildcards.
      argv.insert(argv.end(), {"-spd", archive, source});
    } else if (encrypted) {
      // zip's "-N" level as 7z's zip-format "-mxN".
      argv = {"7z", "a", "-tzip", "-p", "-mem=ZipCrypto", "-mx" + level.substr(1), "-spd", archive, source};
    } else if (is_folder) {
      // The folder's tree is kept, relative to its parent.
      options.cwd = path_to_backup;
      argv = {"zip", level, "-r", "-q", "-nw", archive, "./" + backup_name + backup_extension};
    } else {
      argv = {"zip", level, "-r", "-q", "-j", "-nw", archive, source};
    }
    if (compression.enabled && compression.priority != COMPRESSION_PRIORITY_DEFAULT) {
      options.nice = set_process_priority();
    }
    run_command(argv, options);
    // An archive left from an earlier run keeps its old mode: owner-only now.
    set_own_mode(path_to_backup + backup_name + compress_extension, 0600);
    made_archives_.push_back(backup_name + compress_extension);
  });
}

int BackupJob::set_process_priority() {
  info("try to set a process priority");
  try {
    const std::string& priority = settings.compression.priority;
    if (!COMPRESSION_PRIORITIES.contains(priority)) throw Error("unknown compression priority '" + priority + "'");
    return static_cast<int>(whole_number(Map(COMPRESSION_PRIORITIES.text(priority))));
  } catch (const std::exception& e) {
    warning(std::string("set process priority failed: ") + e.what());
    return 0;
  }
}

}  // namespace korvex
