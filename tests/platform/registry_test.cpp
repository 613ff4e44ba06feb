// The registry file: case-insensitive keys, value types, enumeration and deletion, concurrent
// writers in separate processes, reads that see another process's writes, and damaged files.
#include "qev/win32.h"

#include "testsupport.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Each test works on a registry file of its own.
class Registry : public ::testing::Test {
protected:
    // QEV_REGISTRY directs the registry functions to this path. The file itself is not created, so
    // each test starts from a missing file.
    void SetUp() override
    {
        m_path = m_dir / "registry.qreg";
        setenv("QEV_REGISTRY", m_path.c_str(), 1);
    }
    // The variable belongs to the whole process and would otherwise still point into this test's
    // directory when later tests run.
    void TearDown() override { unsetenv("QEV_REGISTRY"); }

    QevTest::TempDir m_dir;
    std::string m_path;
};

// Creates the key with any missing parents under HKEY_CLASSES_ROOT and writes one string. A null
// name means the key's default value. Returns the first error, or ERROR_SUCCESS.
LSTATUS SetSz(LPCWSTR key, LPCWSTR name, const std::wstring& value)
{
    HKEY k;
    LSTATUS r = RegCreateKeyExW(HKEY_CLASSES_ROOT, key, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                                &k, nullptr);
    if (r)
        return r;
    // The size is in bytes and includes the terminating NUL, so an empty string is stored as one
    // wchar_t and not as zero bytes.
    r = RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(k);
    return r;
}

// The REG_SZ value, or "<error N>".
std::wstring GetSz(LPCWSTR key, LPCWSTR name)
{
    HKEY k;
    LSTATUS r = RegOpenKeyExW(HKEY_CLASSES_ROOT, key, 0, KEY_READ, &k);
    if (r)
        return L"<error " + std::to_wstring(r) + L">";
    // The buffer is zeroed and the size passed is one wchar_t short of it, so the text is
    // terminated even if the stored value is not. A value that does not fit comes back as an error
    // text.
    wchar_t buf[512] = {};
    DWORD cb = sizeof(buf) - sizeof(wchar_t), type = 0;
    r = RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &cb);
    RegCloseKey(k);
    if (r)
        return L"<error " + std::to_wstring(r) + L">";
    return buf;
}

// True only if the key opens. Any error reads as false, so a damaged file also looks like a
// missing key here; tests that care compare the error code themselves.
bool Exists(LPCWSTR key)
{
    HKEY k;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key, 0, KEY_READ, &k) != ERROR_SUCCESS)
        return false;
    RegCloseKey(k);
    return true;
}

} // namespace

TEST_F(Registry, NewHiveHoldsStandardKeysAndKeyNamesIgnoreCase)
{
    // There is no file yet, so these keys must come from the built-in initial content.
    EXPECT_TRUE(Exists(L"CLSID"));
    EXPECT_TRUE(Exists(L"Media Type\\Extensions"));
    EXPECT_FALSE(std::filesystem::exists(m_path)); // reading writes nothing

    const wchar_t* lower = L"clsid\\{6a1f0c2e-93b4-4d7a-8e51-2c9d7b3f4a10}\\InprocServer32";
    ASSERT_EQ(SetSz(lower, nullptr, L"/opt/qev/Plaitor.so"), ERROR_SUCCESS);
    EXPECT_EQ(GetSz(L"CLSID\\{6A1F0C2E-93B4-4D7A-8E51-2C9D7B3F4A10}\\INPROCSERVER32", nullptr), L"/opt/qev/Plaitor.so");
    // Creating the same key with other letter case opens it.
    HKEY k;
    DWORD disp = 0;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, L"CLSID\\{6A1F0C2E-93B4-4D7A-8E51-2C9D7B3F4A10}", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &k, &disp),
              ERROR_SUCCESS);
    // The disposition tells an opened key from a new one. Had case mattered, this call would have
    // made a second key beside the lower-case one.
    EXPECT_EQ(disp, REG_OPENED_EXISTING_KEY);
    wchar_t name[64];
    // On input cch is the buffer's capacity, on output the name's length without the NUL: 14 for
    // InprocServer32. That is why it is set again before the next call.
    DWORD cch = 64;
    ASSERT_EQ(RegEnumKeyExW(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(std::wstring(name), L"InprocServer32"); // the case it was created with
    EXPECT_EQ(cch, 14u);
    cch = 64;
    // The second index has nothing to return, so the spellings InprocServer32 and INPROCSERVER32
    // led to one subkey.
    EXPECT_EQ(RegEnumKeyExW(k, 1, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    RegCloseKey(k);
}

TEST_F(Registry, ValueTypesSizesAndDeletion)
{
    HKEY k;
    DWORD disp = 0;
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_CLASSES_ROOT, L"Qev.Test\\Deep\\Key", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, &disp),
        ERROR_SUCCESS);
    EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
    DWORD merit = 0x600000;
    // The blob holds a NUL, a line feed and a blank, and the text below holds blanks, % and a
    // non-ASCII letter. In a file made of lines with % escapes these are the bytes that break if
    // the writer does not escape them.
    const BYTE blob[] = {0, 1, 2, 0xFF, 0x0A, 0x20};
    std::wstring text = L"with blanks, %, @ and \u00E9";
    ASSERT_EQ(RegSetValueExW(k, L"Merit", 0, REG_DWORD, reinterpret_cast<BYTE*>(&merit), 4), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(k, L"FilterData", 0, REG_BINARY, blob, sizeof(blob)), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(k, L"Friendly Name", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    // An empty name is the default value too; it is read back further down through a null name.
    ASSERT_EQ(RegSetValueExW(k, L"", 0, REG_SZ, reinterpret_cast<const BYTE*>(L""), sizeof(wchar_t)), ERROR_SUCCESS);
    RegCloseKey(k);

    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, L"qev.test\\deep\\key", 0, KEY_READ, &k), ERROR_SUCCESS);
    DWORD type = 0, value = 0, cb = 4;
    ASSERT_EQ(RegQueryValueExW(k, L"merit", nullptr, &type, reinterpret_cast<BYTE*>(&value), &cb), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(value, merit);
    // Three bytes are too few for the six stored. The call must fail and put the needed size, 6,
    // into cb, which lets a caller allocate and try again.
    BYTE small[3];
    cb = sizeof(small);
    EXPECT_EQ(RegQueryValueExW(k, L"FilterData", nullptr, &type, small, &cb), ERROR_MORE_DATA);
    EXPECT_EQ(cb, sizeof(blob));
    BYTE back[16];
    cb = sizeof(back);
    ASSERT_EQ(RegQueryValueExW(k, L"FilterData", nullptr, &type, back, &cb), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(std::vector<BYTE>(back, back + cb), std::vector<BYTE>(blob, blob + sizeof(blob)));
    EXPECT_EQ(GetSz(L"Qev.Test\\Deep\\Key", L"Friendly Name"), text);
    EXPECT_EQ(GetSz(L"Qev.Test\\Deep\\Key", nullptr), L"");
    EXPECT_EQ(RegQueryValueExW(k, L"Missing", nullptr, &type, nullptr, &cb),
              static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
    // Value names ignore case as key names do. The second delete, in the original spelling, then
    // finds nothing, so there was just one value.
    EXPECT_EQ(RegDeleteValueW(k, L"MERIT"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueW(k, L"Merit"), static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
    RegCloseKey(k);

    // A key with subkeys is only removed whole.
    EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, L"Qev.Test"), static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(SHDeleteKeyW(HKEY_CLASSES_ROOT, L"Qev.Test"), ERROR_SUCCESS);
    // The subkey is checked on its own, since an orphan left behind could bring the tree back.
    EXPECT_FALSE(Exists(L"Qev.Test\\Deep"));
    EXPECT_FALSE(Exists(L"Qev.Test"));
    EXPECT_EQ(SHDeleteKeyW(HKEY_CLASSES_ROOT, L"Qev.Test"), static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
    // Neighbouring keys must survive the removal of a tree.
    EXPECT_TRUE(Exists(L"CLSID"));
}

TEST_F(Registry, HandleToADeletedKeyFails)
{
    HKEY k;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, L"Gone", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, L"Gone"), ERROR_SUCCESS);
    DWORD v = 1;
    // The write must report the deletion. Succeeding would either lose the value unnoticed or
    // bring the key back, which the Exists check below rules out.
    EXPECT_EQ(RegSetValueExW(k, L"x", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4),
              static_cast<LSTATUS>(ERROR_KEY_DELETED));
    // The handle still has to be closed, although its key is gone.
    RegCloseKey(k);
    EXPECT_FALSE(Exists(L"Gone"));
}

TEST_F(Registry, TwoProcessesWritingAtOnceLoseNoKey)
{
    constexpr int kWriters = 3, kKeys = 40;
    std::vector<pid_t> pids;
    for (int w = 0; w < kWriters; ++w) {
        // The children inherit QEV_REGISTRY, so all of them write to the same file as the parent.
        pid_t pid = fork();
        if (pid == 0) {
            int failures = 0;
            for (int i = 0; i < kKeys; ++i) {
                std::wstring key = L"CLSID\\W" + std::to_wstring(w) + L"_" + std::to_wstring(i);
                // Each value names its writer and index: writer 2, key 5 stores 2005. With 40 keys
                // per writer the numbers cannot meet.
                failures += SetSz(key.c_str(), nullptr, std::to_wstring(w * 1000 + i)) != ERROR_SUCCESS;
            }
            // _exit ends the child here. It does not go on with the test or run the exit handlers
            // and flush the output buffers copied from the parent. GoogleTest checks in a child
            // would not reach the parent, so the exit code carries the result.
            _exit(failures == 0 ? 0 : 1);
        }
        ASSERT_GT(pid, 0);
        pids.push_back(pid);
    }
    // Every writer must be finished before the keys are read, or a missing key could merely be one
    // not written yet.
    for (pid_t p : pids) {
        int status = 0;
        waitpid(p, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int w = 0; w < kWriters; ++w)
        for (int i = 0; i < kKeys; ++i) {
            std::wstring key = L"CLSID\\W" + std::to_wstring(w) + L"_" + std::to_wstring(i);
            // A writer that saved a state read before another's save would wipe out that other's
            // key, which shows here as an error text instead of the number.
            EXPECT_EQ(GetSz(key.c_str(), nullptr), std::to_wstring(w * 1000 + i));
        }
}

TEST_F(Registry, ReadsSeeAnotherProcessWrite)
{
    // Reading first matters: this process has now seen the registry without the key, so the last
    // check fails if it answers from an outdated copy.
    EXPECT_FALSE(Exists(L"Later"));
    pid_t pid = fork();
    if (pid == 0)
        _exit(SetSz(L"Later", nullptr, L"v") == ERROR_SUCCESS ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(GetSz(L"Later", nullptr), L"v");
}

// A registry file around the given key and value lines, with the right key count and checksum.
std::vector<unsigned char> SealedFile(const std::string& lines, int keys)
{
    // The lines must end with a line feed, as the END line is put directly behind them. Their
    // length is carried along, so a NUL within them is kept.
    const std::string body = "QEVREG 1\n" + lines;
    char end[64];
    // The checksum covers the heading and the lines but not the END line itself. The key count is
    // taken from the caller unchecked.
    std::snprintf(end, sizeof end, "END %d %08X\n", keys, QevTest::Crc32(body.data(), body.size()));
    const std::string text = body + end;
    return std::vector<unsigned char>(text.begin(), text.end());
}

TEST_F(Registry, DamagedFileIsAnErrorNotAnEmptyHive)
{
    ASSERT_EQ(SetSz(L"Keep\\Me", nullptr, L"value"), ERROR_SUCCESS);
    std::vector<unsigned char> good = QevTest::ReadFileBytes(m_path);
    ASSERT_FALSE(good.empty());

    std::vector<std::vector<unsigned char>> damaged;
    // An END line as SealedFile writes it has at least 15 bytes, so cutting 12 leaves part of it
    // and takes the checksum away.
    damaged.push_back(std::vector<unsigned char>(good.begin(), good.end() - 12)); // cut short
    auto flipped = good;
    // The length stays the same, so a check of the size alone would not notice this.
    flipped[good.size() / 2] ^= 0x01; // one bit
    damaged.push_back(flipped);
    std::string junk = "not a registry\n";
    damaged.push_back(std::vector<unsigned char>(junk.begin(), junk.end()));
    // An empty file is damage, unlike a missing one, which gives the standard keys.
    damaged.push_back({}); // empty
    auto trailing = good;
    // The END line before it still carries a matching count and checksum, so the reader has to
    // check that nothing follows.
    for (char c : std::string("K Extra\n"))
        trailing.push_back(static_cast<unsigned char>(c)); // a line after the end
    damaged.push_back(trailing);
    // Sealed right, but a key name no call can name: a separator (which the writer would turn
    // into two keys) or a NUL, escaped or not.
    for (const std::string& name : {std::string("a%5Cb"), std::string("a%00b"), std::string("a\0b", 3)})
        damaged.push_back(SealedFile("K Keep\nK Keep\\" + name + "\n", 2));

    for (const auto& bytes : damaged) {
        QevTest::WriteFileBytes(m_path, bytes.data(), bytes.size());
        HKEY k;
        // CLSID is one of the standard keys. If the damaged file were replaced by fresh content in
        // memory, this open would succeed.
        EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID", 0, KEY_READ, &k), static_cast<LSTATUS>(ERROR_BADDB));
        EXPECT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, L"New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
                  static_cast<LSTATUS>(ERROR_BADDB));
        EXPECT_EQ(SHDeleteKeyW(HKEY_CLASSES_ROOT, L"Keep"), static_cast<LSTATUS>(ERROR_BADDB));
        // A failed write must not have saved a new hive over the file, because its contents might
        // still be recoverable.
        EXPECT_EQ(QevTest::ReadFileBytes(m_path), bytes); // left as it was
    }
    QevTest::WriteFileBytes(m_path, good.data(), good.size());
    // With the good bytes back the value is readable again, so the earlier errors are not
    // remembered.
    EXPECT_EQ(GetSz(L"Keep\\Me", nullptr), L"value");
}

TEST_F(Registry, DefaultLocationFollowsXdgDataHome)
{
    unsetenv("QEV_REGISTRY");
    // The value is copied into a string because the pointer from getenv may no longer hold after
    // setenv.
    std::string old = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
    setenv("XDG_DATA_HOME", m_dir.Path().c_str(), 1);
    // EXPECT is used so that a failure does not return early and leave XDG_DATA_HOME pointing into
    // the test directory.
    EXPECT_EQ(SetSz(L"Somewhere", nullptr, L"x"), ERROR_SUCCESS);
    EXPECT_TRUE(std::filesystem::exists(m_dir.Path() / "qev" / "registry.qreg"));
    // A variable that was set but empty ends up unset, which the XDG rules treat the same way.
    if (old.empty())
        unsetenv("XDG_DATA_HOME");
    else
        setenv("XDG_DATA_HOME", old.c_str(), 1);
}

TEST_F(Registry, UnwritableLocationFailsWritesAndKeepsReads)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "permissions do not bind root";
    ASSERT_EQ(SetSz(L"Before", nullptr, L"1"), ERROR_SUCCESS);
    // With the lock file gone, the next write would have to create it anew in a directory that no
    // longer allows that.
    std::filesystem::remove(m_path + ".lock");
    // Read and execute let existing files be opened, while none can be created, renamed or
    // removed.
    std::filesystem::permissions(m_dir.Path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    // The result is kept and compared only after the permissions are restored. The read in between
    // shows that stored values stay available.
    LSTATUS r = SetSz(L"After", nullptr, L"2");
    EXPECT_EQ(GetSz(L"Before", nullptr), L"1");
    std::filesystem::permissions(m_dir.Path(), std::filesystem::perms::owner_all);
    EXPECT_EQ(r, static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(Exists(L"After"));
}
