// The DLLs the built Windows executable names in its import table. The
// loader resolves those before any of the client's code runs, searching the
// executable's own folder first for every one that is not a KnownDLL, so a
// DLL planted beside a per-user install would run inside the client. Only
// KnownDLLs (always mapped from the system's own copies) may be imported
// directly; the client's other system DLLs are delay-loaded from System32
// (platform/process/library_search.h, tests/e2e/windows_dll_search_test.cpp).
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/files/paths.h"

namespace morvia {
namespace {

// The import table's DLL names, read from the file's headers. Fails the
// test (and gives what it read so far) on anything it cannot follow.
class PeImports {
public:
    explicit PeImports(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        if (!in) ADD_FAILURE() << "cannot open " << path.string();
        bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::vector<std::string> dllNames() {
        std::vector<std::string> names;
        IMAGE_DOS_HEADER dos{};
        if (!read(0, dos) || dos.e_magic != IMAGE_DOS_SIGNATURE) return fault("no MZ header", names);
        IMAGE_NT_HEADERS64 nt{};
        if (!read(dos.e_lfanew, nt) || nt.Signature != IMAGE_NT_SIGNATURE ||
            nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
            return fault("no PE32+ headers", names);
        }
        const size_t sectionsAt = dos.e_lfanew + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) +
                                  nt.FileHeader.SizeOfOptionalHeader;
        for (WORD i = 0; i < nt.FileHeader.NumberOfSections; ++i) {
            IMAGE_SECTION_HEADER s{};
            if (!read(sectionsAt + i * sizeof s, s)) return fault("a section header past the end", names);
            sections_.push_back(s);
        }
        if (nt.OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_IMPORT) return names;
        const DWORD table = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT].VirtualAddress;
        if (table == 0) return names;
        for (DWORD at = table;; at += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
            IMAGE_IMPORT_DESCRIPTOR d{};
            const auto offset = fileOffset(at);
            if (!offset || !read(*offset, d)) return fault("an import descriptor outside the file", names);
            if (d.Name == 0) break;
            const auto name = text(d.Name);
            if (!name) return fault("an import name outside the file", names);
            names.push_back(*name);
        }
        return names;
    }

private:
    template <class T> bool read(size_t offset, T& out) const {
        if (offset > bytes_.size() || bytes_.size() - offset < sizeof out) return false;
        std::memcpy(&out, bytes_.data() + offset, sizeof out);
        return true;
    }
    std::optional<size_t> fileOffset(DWORD rva) const {
        for (const auto& s : sections_) {
            if (rva >= s.VirtualAddress && rva < s.VirtualAddress + s.SizeOfRawData) {
                return s.PointerToRawData + (rva - s.VirtualAddress);
            }
        }
        return std::nullopt;
    }
    std::optional<std::string> text(DWORD rva) const {
        const auto offset = fileOffset(rva);
        if (!offset || *offset >= bytes_.size()) return std::nullopt;
        const char* start = bytes_.data() + *offset;
        const char* end = static_cast<const char*>(std::memchr(start, '\0', bytes_.size() - *offset));
        if (end == nullptr) return std::nullopt;
        return std::string(start, end);
    }
    std::vector<std::string>& fault(const char* what, std::vector<std::string>& sofar) {
        ADD_FAILURE() << what;
        return sofar;
    }

    std::vector<char> bytes_;
    std::vector<IMAGE_SECTION_HEADER> sections_;
};

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

TEST(ExecutableImports, OnlyKnownDllsAreImportedDirectly) {
    // HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\KnownDLLs of
    // Windows 10 and 11 (Wine keeps no such list, so it is written out).
    static const std::set<std::string> known = {
        "advapi32.dll", "clbcatq.dll",  "combase.dll",  "comdlg32.dll", "coml2.dll",   "difxapi.dll",
        "gdi32.dll",    "gdiplus.dll",  "imagehlp.dll", "imm32.dll",    "kernel32.dll", "msctf.dll",
        "msvcrt.dll",   "normaliz.dll", "nsi.dll",      "ole32.dll",    "oleaut32.dll", "psapi.dll",
        "rpcrt4.dll",   "sechost.dll",  "setupapi.dll", "shcore.dll",   "shell32.dll", "shlwapi.dll",
        "user32.dll",   "wldap32.dll",  "ws2_32.dll"};
    // A Linux path: Wine shows the Linux root as drive Z:.
    PeImports pe(platform::pathFromUtf8(std::string("Z:") + MORVIA_CLIENT_EXE));
    const auto names = pe.dllNames();
    ASSERT_FALSE(names.empty()) << "the client imports at least kernel32.dll";
    std::vector<std::string> searched;
    for (const auto& name : names) {
        if (!known.contains(lower(name))) searched.push_back(name);
    }
    EXPECT_TRUE(searched.empty()) << "imported directly, so looked for beside the executable first: "
                                  << testing::PrintToString(searched);
}

} // namespace
} // namespace morvia
