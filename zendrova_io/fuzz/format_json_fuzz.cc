// Fuzzes the disk format record reader (".zendrova.format.json", FormatJson::from_json).
// Any input must be either refused with an IoError or read; whatever is read must write
// out and read back as the same record.
//
// Built with -DZV_FUZZ_SEEDS instead, this file is a small program that writes a seed
// corpus of records (object and array forms) into the directory given as its argument.

#include "round_trip.h"
#include "zendrova_io/types.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

using zendrova_io::FormatJson;

#ifndef ZV_FUZZ_SEEDS

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto reread = [](const FormatJson& r) { return FormatJson::from_json(r.to_json()); };
    zv_fuzz::check_round_trip(
        FormatJson::from_json(std::string_view(reinterpret_cast<const char*>(data), size)), reread,
        "record");
    return 0;
}

#else

#include "seeds.h"

#include <optional>

int main(int argc, char** argv) {
    std::optional<zv_fuzz::SeedDir> dir = zv_fuzz::SeedDir::from_args(argc, argv);
    if (!dir) return 2;
    FormatJson record;
    record.version = 1;
    record.format = "zendrova";
    record.id = zendrova_io::Uuid::parse("01234567-89ab-cdef-0123-456789abcdef").value();
    record.set_drive_count = 4;
    record.this_disk = 3;
    const std::string seeds[] = {
        record.to_json(),
        "[1, \"zendrova\", \"01234567-89ab-cdef-0123-456789abcdef\", 4, 3]",
        "{\"thisDisk\": 1, \"setDriveCount\": 16, \"extra\": {\"a\": [1, 2.5, null]}, "
        "\"id\": \"fedcba98-7654-3210-fedc-ba9876543210\", \"format\": \"x\", \"version\": 2}",
    };
    for (const std::string& text : seeds) {
        if (!dir->write(text, ".json")) return 1;
    }
    return 0;
}

#endif
