// Writes the bundled sample archive and its replacement file into the
// folder given as the only argument.
#include <iostream>

#include "sample_archive.h"
#include "test_support.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: make_sample FOLDER\n";
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    vfs_test::write_file(dir / "data.vfs", vfs_test::build_vfs(vfs_test::sample_archive()));
    vfs_test::write_file(dir / ("data" + std::string(vfs_test::sample_replacement_inner_path())),
                         std::string(vfs_test::sample_replacement_content()));
    return 0;
}
