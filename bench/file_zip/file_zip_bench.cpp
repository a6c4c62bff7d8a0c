// Archives the files of one folder (not recursive) with the ZIP writer, as the diagnostic tool
// archives its logs: each file copied in 65,536-byte pieces into its entry.
// Usage: bench_file_zip ARCHIVE FOLDER [LEVEL]; LEVEL is the writer's level (7 = deflate 6).
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/file/file_utils.h"
#include "core/file/unix/posix_dir.h"
#include "core/file/zip/zip_directory.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s ARCHIVE FOLDER [LEVEL]\n", argv[0]);
    return 2;
  }
  const unsigned level = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 7;
  std::vector<std::string> names;
  if (DIR* d = ::opendir(argv[2])) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::unique_ptr<rio_dir> os(OpenOSFiles());
  Common::String archive = Common::ToString(argv[1]);
  std::unique_ptr<rio_file> out(os->Create(archive.c_str(), false, nullptr));
  if (!out) return 1;
  std::unique_ptr<FileZ::ZippedODirectory> root(FileZ::CreateZipDirectory(out.get(), level, "NUV Report", nullptr));
  if (!root) return 1;
  for (const std::string& name : names) {
    Common::String path = Common::ToString(std::string(argv[2]) + "/" + name);
    std::unique_ptr<ri_file> in(os->OpenI(path.c_str(), true));
    if (!in) return 1;
    FileZ::ZippedODirectory::MetaData meta;
    meta.name = Common::ToString(name);
    meta.modification_time = CurrentTime();
    std::unique_ptr<o_file> entry(root->Create(meta));
    if (!entry) return 1;
    int64_t copied = 0;
    if (!SimpleCopyFile(in.get(), entry.get(), copied, 65536).IsSuccess()) return 1;
    entry->Flush();
    if (entry->HasError()) return 1;
  }
  root->Flush();
  if (root->HasError() || out->HasError()) return 1;
  return 0;
}
