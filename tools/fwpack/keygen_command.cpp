// fwpack keygen: an Ed25519 key pair, the private half readable by its owner
// only and encrypted when a passphrase is given.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "tools/fwpack/commands.h"
#include "tools/fwpack/support.h"

namespace vorn::fwpack {

namespace {

using upgrader::utils::EvpPkey;
using upgrader::utils::UniqueFile;

// Uses lstat rather than stat, so a symbolic link counts as existing even when its target is
// missing.
bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Writes one PEM file through a staged output, so that no half-written key
// is ever left under its final name.
template <typename Writer>
bool WritePem(const std::string& path, unsigned int mode, Writer write, std::string& error) {
    StagedOutput out;
    if (!out.Create(path, error, mode)) return false;
    // The stream gets a duplicate of the descriptor, because closing the stream must not close the
    // one the staged output holds. If duplicating fails, fdopen receives -1 and returns null,
    // which the next test reports.
    UniqueFile file(::fdopen(::fcntl(out.Fd(), F_DUPFD_CLOEXEC, 0), "w"));
    // The flush pushes the buffered bytes out here, so that a full disk is noticed before the
    // commit and not lost in the close.
    if (!file || !write(file.get()) || std::fflush(file.get()) != 0) {
        error = "cannot write " + path;
        return false;
    }
    file.reset();
    return out.Commit(error);
}

}  // namespace

// Looks at both target names before making a key, so a name already taken stops the command with
// neither file written. With --output release the pair is release.pem and release.pub.pem.
int KeygenCommand(const std::vector<std::string>& words) {
    Arguments args;
    std::string error;
    if (!ParseArguments(words, {"--output", "--passphrase-file"}, {}, args, error))
        return UsageError(error);
    if (!args.positional.empty())
        return UsageError("unexpected argument " + args.positional.front());
    if (!args.Has("--output")) return UsageError("keygen needs -o NAME");
    const std::string name = args.Value("--output");
    const std::string privatePath = name + ".pem";
    const std::string publicPath = name + ".pub.pem";
    for (const std::string& path : {privatePath, publicPath}) {
        if (Exists(path)) return Fail(path + " exists; keygen never replaces a key");
    }
    std::string passphrase;
    if (args.Has("--passphrase-file") &&
        !ReadPassphrase(args.Value("--passphrase-file"), passphrase, error)) {
        return Fail(error);
    }

    EvpPkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key) return Fail("cannot generate an Ed25519 key");
    auto writePrivate = [&](std::FILE* f) {
        // An empty passphrase selects the unencrypted form; otherwise AES-256-CBC encrypts the key
        // under the passphrase, whose length is passed explicitly. Both calls return 1 on success.
        if (passphrase.empty())
            return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
        return PEM_write_PKCS8PrivateKey(f, key.get(), EVP_aes_256_cbc(), passphrase.c_str(),
                                         static_cast<int>(passphrase.size()), nullptr,
                                         nullptr) == 1;
    };
    auto writePublic = [&](std::FILE* f) { return PEM_write_PUBKEY(f, key.get()) == 1; };
    if (!WritePem(privatePath, 0600, writePrivate, error)) return Fail(error);
    // When the public half cannot be written the private one is removed again: left alone, it
    // would make the next run under this name stop at the existence check.
    if (!WritePem(publicPath, 0644, writePublic, error)) {
        ::unlink(privatePath.c_str());
        return Fail(error);
    }
    std::printf("private key: %s%s\npublic key:  %s (copy this one to the devices' key folder)\n",
                privatePath.c_str(), passphrase.empty() ? "" : " (encrypted)", publicPath.c_str());
    if (passphrase.empty()) {
        Warn(privatePath +
             " is not encrypted; keep it off shared disks, or make keys with --passphrase-file");
    }
    return kExitOk;
}

}  // namespace vorn::fwpack
