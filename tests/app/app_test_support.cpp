/*
 * Reads a whole ZIP archive into memory with minizip, unpacking entry after entry, so that tests
 * can compare names and contents; an archive that cannot be opened gives an empty list.
 */
#include "app_test_support.h"

#include <unzip.h>

namespace apptest {

std::vector<std::pair<std::string, std::string>> zip_entries(const std::string& path)
{
    std::vector<std::pair<std::string, std::string>> out;
    unzFile zf = unzOpen64(path.c_str());
    if (!zf)
        return out;
    for (int rc = unzGoToFirstFile(zf); rc == UNZ_OK; rc = unzGoToNextFile(zf)) {
        char name[512];
        unz_file_info64 info;
        if (unzGetCurrentFileInfo64(zf, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK)
            break;
        std::string bytes;
        // An entry that cannot be opened is still listed, with no bytes.
        if (unzOpenCurrentFile(zf) == UNZ_OK) {
            char buf[4096];
            int n;
            while ((n = unzReadCurrentFile(zf, buf, sizeof buf)) > 0)
                bytes.append(buf, static_cast<size_t>(n));
            unzCloseCurrentFile(zf);
        }
        out.emplace_back(name, bytes);
    }
    unzClose(zf);
    return out;
}

}  // namespace apptest
