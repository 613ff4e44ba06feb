// Version information. A deliverable carries its VS_FIXEDFILEINFO in the ELF section
// ".qev_version" (qev/versioninfo.h); the reader finds that section through the file's section
// headers, so it works on any program or module file without loading it. The block handed to
// the caller is a small header followed by the fixed record.
#include "win32/errors.h"
#include "win32/utf8.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <elf.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace QevPlatform {

namespace {

// Reads a fixed version record out of an ELF file and serves it through the three version calls.
// ReadFixedInfo does the file work, checking each offset and size against the file size before
// using it, and returns an error code that the callers pass to SetLastError.
// GetFileVersionInfoSizeW tells the caller how much to allocate, GetFileVersionInfoW fills that
// memory with a VersionBlock, and VerQueryValueW later returns a pointer into it without touching
// the file again.
constexpr DWORD kErrorResourceTypeNotFound = 1813;
constexpr DWORD kBlockMagic = 0x42495651u; // "QVIB"
constexpr DWORD kFixedSignature = 0xFEEF04BDu;

// The magic and size let VerQueryValueW recognise a block that GetFileVersionInfoW filled, as it
// receives a bare pointer.
struct VersionBlock {
    DWORD magic;
    DWORD size;
    VS_FIXEDFILEINFO fixed;
};

// Loops because pread may return fewer bytes than asked. Reaching the end of the file before n
// bytes counts as failure, so true means the whole buffer is filled.
bool ReadAt(int fd, void* buf, size_t n, off_t pos)
{
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
        ssize_t r = ::pread(fd, p, n, pos);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
        pos += r;
    }
    return true;
}

// Finds the fixed record; the error code when there is none.
DWORD ReadFixedInfo(LPCWSTR file, VS_FIXEDFILEINFO* out)
{
    if (!file) {
        return ERROR_INVALID_PARAMETER;
    }
    std::string path = PathToUtf8(file);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Win32ErrorFromErrno(errno);
    // Closes the descriptor on every return path below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return ERROR_ACCESS_DENIED;
    auto fileSize = static_cast<ULONGLONG>(st.st_size);

    Elf64_Ehdr eh;
    // The order matters: header fields are looked at only after a full read, and e_shoff is
    // compared with the file size before the subtraction, which would otherwise wrap around. The
    // table must fit in what is left after e_shoff.
    if (!ReadAt(fd, &eh, sizeof(eh), 0) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 ||
        eh.e_shstrndx >= eh.e_shnum || eh.e_shoff > fileSize ||
        static_cast<ULONGLONG>(eh.e_shnum) * sizeof(Elf64_Shdr) > fileSize - eh.e_shoff)
        return kErrorResourceTypeNotFound;

    std::vector<Elf64_Shdr> sh(eh.e_shnum);
    if (!ReadAt(fd, sh.data(), sh.size() * sizeof(Elf64_Shdr), static_cast<off_t>(eh.e_shoff)))
        return kErrorResourceTypeNotFound;
    const Elf64_Shdr& strtab = sh[eh.e_shstrndx];
    // The limit of 1 << 24 bytes (16 MiB) bounds the allocation that follows.
    if (strtab.sh_offset > fileSize || strtab.sh_size > fileSize - strtab.sh_offset || strtab.sh_size > (1u << 24))
        return kErrorResourceTypeNotFound;
    // The extra zero byte ends a name that runs to the very end of the table, so strcmp stops
    // inside the buffer.
    std::vector<char> names(strtab.sh_size + 1, '\0');
    if (!ReadAt(fd, names.data(), strtab.sh_size, static_cast<off_t>(strtab.sh_offset)))
        return kErrorResourceTypeNotFound;

    for (const Elf64_Shdr& s : sh) {
        if (s.sh_name >= strtab.sh_size || std::strcmp(&names[s.sh_name], ".qev_version") != 0)
            continue;
        // A SHT_NOBITS section has no bytes in the file to read. The first section with the right
        // name decides the result; a bad one ends the search.
        if (s.sh_type == SHT_NOBITS || s.sh_size < sizeof(VS_FIXEDFILEINFO) || s.sh_offset > fileSize ||
            s.sh_size > fileSize - s.sh_offset)
            return kErrorResourceTypeNotFound;
        // The record is read straight into *out, so its content counts only when ERROR_SUCCESS is
        // returned.
        if (!ReadAt(fd, out, sizeof(*out), static_cast<off_t>(s.sh_offset)) || out->dwSignature != kFixedSignature)
            return kErrorResourceTypeNotFound;
        return ERROR_SUCCESS;
    }
    return kErrorResourceTypeNotFound;
}

} // namespace

} // namespace QevPlatform

using namespace QevPlatform;

// The size is the same for every file; the file is still read so that one without a valid record
// gives 0 and an error.
DWORD GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle)
{
    if (lpdwHandle)
        *lpdwHandle = 0;
    VS_FIXEDFILEINFO info;
    DWORD e = ReadFixedInfo(lptstrFilename, &info);
    if (e != ERROR_SUCCESS) {
        SetLastError(e);
        return 0;
    }
    return sizeof(VersionBlock);
}

BOOL GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD, DWORD dwLen, LPVOID lpData)
{
    if (!lpData) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    VersionBlock block{kBlockMagic, sizeof(VersionBlock), {}};
    DWORD e = ReadFixedInfo(lptstrFilename, &block.fixed);
    if (e != ERROR_SUCCESS) {
        SetLastError(e);
        return FALSE;
    }
    // Checked after the file has been read, so a missing file or record is reported ahead of a
    // short buffer.
    if (dwLen < sizeof(block)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(lpData, &block, sizeof(block));
    return TRUE;
}

BOOL VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID* lplpBuffer, UINT* puLen)
{
    // Cleared before any check, so every failure leaves a null pointer and a zero length.
    if (lplpBuffer)
        *lplpBuffer = nullptr;
    if (puLen)
        *puLen = 0;
    if (!pBlock || !lpSubBlock || !lplpBuffer || !puLen) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    VersionBlock header;
    // Copied out because pBlock need not be aligned for a VersionBlock; the caller must supply at
    // least that many readable bytes.
    std::memcpy(&header, pBlock, sizeof(header));
    if (header.magic != kBlockMagic || header.size != sizeof(VersionBlock)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Only the root block, the fixed record, is recorded; string tables are not.
    if (std::wcscmp(lpSubBlock, L"\\") != 0) {
        SetLastError(kErrorResourceTypeNotFound);
        return FALSE;
    }
    // The result points into the caller's own block: it is valid only while that block lives and
    // must not be freed separately.
    auto* base = static_cast<const char*>(pBlock);
    *lplpBuffer = const_cast<char*>(base + offsetof(VersionBlock, fixed));
    *puLen = sizeof(VS_FIXEDFILEINFO);
    return TRUE;
}
