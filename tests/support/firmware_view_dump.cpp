// firmware_view_dump FILE: the settings in force on every board model for the
// config.txt FILE, as the firmware view reads it (firmware_view.h), one
// "BOARD KEY=VALUE" line each, and "BOARD end=yes|no" for whether a line
// appended to the file applies there. The fleet lab's port of the view
// (tests/fleet/firmware.py) is checked against it.

#include "firmware_view.h"

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: firmware_view_dump FILE\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::cerr << "firmware_view_dump: cannot read " << argv[1] << "\n";
        return 1;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const auto& board : bootclock::testing::board_models()) {
        for (const auto& [key, value] : bootclock::testing::settings_in_force(text, board)) {
            std::cout << board.name << ' ' << key << '=' << value << '\n';
        }
        std::cout << board.name
                  << " end=" << (bootclock::testing::end_applies(text, board) ? "yes" : "no")
                  << '\n';
    }
    return 0;
}
