#include "destinations/folder_sink/folder_destination.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "helper/files.h"
#include "helper/paths.h"

namespace korvex {

namespace {

namespace fs = std::filesystem;

std::string folder_of(const DestinationParams& params) {
  return handle_exceptions_of_class_method([&] {
    if (!params.is_object() || !params.contains("DestinationPath")) {
      throw Error("the destination settings have no key 'DestinationPath'");
    }
    return get_correct_path(params["DestinationPath"]);
  });
}

std::string fs_error(const std::string& what, const std::string& path, int err) {
  return what + " '" + path + "': " + std::strerror(err);
}

}  // namespace

FolderDestination::FolderDestination(const DestinationParams& params)
    : params(params), destination_path(folder_of(params)), logger(set_logger()) {}

void FolderDestination::info(const char* text) {
  if (logger) logger->info(text);
}

std::string FolderDestination::path_of(const std::string& name) const {
  check_bare_name(name);
  // A blank folder would make the name relative to the process's current folder.
  if (destination_path.empty()) throw Error("the folder destination has no folder");
  return destination_path + name;
}

void FolderDestination::send_backup_to_destination(const std::string& path_to_backup, const std::string& backup_name) {
  handle_exceptions_of_class_method([&] {
    info("try to send a backup to folder destination");
    path_of(backup_name);
    create_directory(destination_path);
    copy_file(backup_name, path_to_backup, destination_path);
  });
}

long long FolderDestination::get_uploaded_file_size(const std::string& path_to_file) {
  return handle_exceptions_of_class_method([&] {
    info("try to get uploaded file size from folder destination");
    const std::string path = path_of(path_to_file);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw Error(fs_error("can't read the size of", path, errno));
    return static_cast<long long>(st.st_size);
  });
}

std::vector<std::string> FolderDestination::get_file_names_placed_at_destination() {
  return handle_exceptions_of_class_method([&] {
    info("try to get file names placed in folder destination");
    if (destination_path.empty()) throw Error("the folder destination has no folder");
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(destination_path, ec);
    if (ec) throw Error("can't list '" + destination_path + "': " + ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) throw Error("can't list '" + destination_path + "': " + ec.message());
      std::error_code type_ec;
      if (it->is_regular_file(type_ec)) names.push_back(it->path().filename().string());
    }
    return names;
  });
}

void FolderDestination::delete_file(const std::string& file_to_delete) {
  handle_exceptions_of_class_method([&] {
    info("try to delete a file in folder destination");
    const std::string path = path_of(file_to_delete);
    if (::unlink(path.c_str()) != 0) throw Error(fs_error("can't delete", path, errno));
  });
}

bool FolderDestination::is_file_exist(const std::string& file_name) {
  return handle_exceptions_of_class_method([&] {
    info("try to check if a file exists in folder destination");
    struct stat st {};
    return ::stat(path_of(file_name).c_str(), &st) == 0;
  });
}

void FolderDestination::download_file(const std::string& file_name, const std::string& path_to) {
  handle_exceptions_of_class_method([&] {
    info("try to download a file from folder destination");
    if (!is_file_exist(file_name)) {
      const std::string missing = file_name + " file does not exists";
      if (logger) logger->warning(missing);
      throw Error(missing);
    }
    copy_file(file_name, destination_path, path_to);
  });
}

void FolderDestination::test_destination(const std::string& working_dir) {
  handle_exceptions_of_class_method([&] {
    info("try to test folder destination");
    const std::string name = create_test_file(working_dir);
    send_backup_to_destination(working_dir, name);
    remove_file_or_dir({working_dir + name});
    delete_file(name);
  });
}

}  // namespace korvex
