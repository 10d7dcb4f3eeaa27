// Lists and checks the members of an archive found in a file (a saved mail
// message will do), or with -x also writes each member's data to standard
// output, using nothing but the library's public interface.
//
//   check_archive [-x] FILE
#include <cstdio>
#include <cstring>
#include <string>

#include <jov/jov.h>

// A name is the sender's text: no control byte of it reaches the terminal.
std::string shown(std::string name) {
    for (char& c : name) {
        if (static_cast<unsigned char>(c) < 32 || c == 127) c = '?';
    }
    return name;
}

int main(int argc, char** argv) {
    const bool print = argc == 3 && std::strcmp(argv[1], "-x") == 0;
    if (argc != 2 && !print) {
        std::fprintf(stderr, "usage: check_archive [-x] FILE\n");
        return 2;
    }
    try {
        jov::Reader reader = jov::Reader::open(argv[argc - 1]);
        std::printf("archive %s\n", shown(reader.title()).c_str());
        int damaged = 0;
        while (reader.next()) {
            const jov::Member& member = reader.member();
            const jov::Status status = print ? reader.read([](std::span<const std::uint8_t> bytes) {
                std::fwrite(bytes.data(), 1, bytes.size(), stdout);
            })
                                             : reader.check();
            const char* result = status == jov::Status::ok          ? "ok"
                                 : status == jov::Status::crc_error ? "CRC error"
                                                                    : "unknown method";
            if (status != jov::Status::ok) ++damaged;
            if (!print) {
                std::printf("%-30s %10u %04X %s %s\n", shown(member.name).c_str(), static_cast<unsigned>(member.size),
                            static_cast<unsigned>(member.crc), member.method.c_str(), result);
            }
        }
        return damaged == 0 ? 0 : 1;
    } catch (const jov::Error& error) {
        std::fprintf(stderr, "check_archive: %s\n", error.what());
        return 1;
    }
}
