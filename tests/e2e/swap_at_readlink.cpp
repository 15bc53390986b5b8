// A preload library for the path-walk race: the first readlinkat the program
// makes swaps two names (renameat2 with RENAME_EXCHANGE) just before the read
// goes to the kernel, which is the moment a user's loop of swaps hopes to
// hit. SWAP_AT_READLINK=A:B names the two paths; without it nothing happens.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

extern "C" ssize_t readlinkat(int dir, const char *path, char *buf, size_t size)
{
    using Real = ssize_t (*)(int, const char *, char *, size_t);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "readlinkat"));
    static bool swapped = false;
    const char *pair = std::getenv("SWAP_AT_READLINK");
    if (pair && !swapped) {
        swapped = true;
        const std::string names(pair);
        const size_t colon = names.find(':');
        if (colon != std::string::npos) {
            const std::string a = names.substr(0, colon), b = names.substr(colon + 1);
            syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
        }
    }
    return real(dir, path, buf, size);
}
