// Keys and signatures against the real minisign tool, both ways.
#include "engine/core/minisign.h"

#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <string>

namespace {

namespace engine = updater::engine;
using updater::test::read_all;
using updater::test::TempFolder;

// The cheapest scrypt that libsodium allows; minisign takes the cost from the key file.
const engine::KeyDerivationCost CHEAP{32768, 16U << 20};

struct Outcome {
    int status = -1;
    std::string out;
};

// Runs `shell` in `dir`, standard output and error together.
Outcome run(const TempFolder& dir, const std::string& shell) {
    const std::string out = (dir / "tool-output").u8string();
    const std::string command = "cd '" + dir.path().u8string() + "' && { " + shell + " ; } >'" + out + "' 2>&1";
    const int raw = std::system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_all(out)};
}

const std::string MESSAGE = "quorvel-release 1\nserial 3\nfiles 1\n12 AAAA with space/файл.txt\n";

class MinisignTool : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(run(dir, "command -v minisign").status, 0) << "minisign not installed: bash tools/deps.sh test";
        dir.write("release.txt", MESSAGE);
    }

    // Our signature of release.txt with the tool's key, checked by the tool.
    void our_signature_passes_the_tool(const std::string& password) {
        const auto file = engine::parse_secret_key_file(read_all(dir / "k.key"));
        ASSERT_TRUE(file);
        EXPECT_EQ(file->encrypted, !password.empty());
        std::string why;
        const auto key = engine::unlock_secret_key(*file, password, &why);
        ASSERT_TRUE(key) << why;
        const auto pub = engine::parse_public_key(read_all(dir / "k.pub"));
        ASSERT_TRUE(pub);
        EXPECT_EQ(key->public_key().key, pub->key);
        EXPECT_EQ(key->public_key().id, pub->id);
        const auto sig = engine::sign_message(*key, MESSAGE, "timestamp:1773600000\tfile:release.txt\thashed", "ours");
        dir.write("release.txt.minisig", engine::signature_file(sig));
        // -H: the tool insists on a prehashed signature.
        Outcome o = run(dir, "minisign -V -H -p k.pub -m release.txt");
        EXPECT_EQ(o.status, 0) << o.out;
        EXPECT_NE(o.out.find("Signature and comment signature verified\nTrusted comment: timestamp:1773600000\t"
                             "file:release.txt\thashed"),
                  std::string::npos)
            << o.out;
        // And the tool refuses it for other bytes.
        dir.write("other.txt", MESSAGE + "x");
        o = run(dir, "minisign -V -p k.pub -m other.txt -x release.txt.minisig");
        EXPECT_NE(o.status, 0) << o.out;
    }

    TempFolder dir;
};

TEST_F(MinisignTool, OurSignatureWithTheToolsUnencryptedKeyPasses) {
    const Outcome o = run(dir, "minisign -G -W -p k.pub -s k.key");
    ASSERT_EQ(o.status, 0) << o.out;
    our_signature_passes_the_tool("");
}

// An encrypted key from `minisign -G` (minisign 0.11, password "pass word"): its cost, scrypt over
// 1 GiB, is paid once here to unlock it, and not again to make it.
TEST_F(MinisignTool, OurSignatureWithTheToolsEncryptedKeyPasses) {
    dir.write("k.pub", "untrusted comment: minisign public key CCDF476E48FB6B07\n"
                       "RWQHa/tIbkffzAJVAeUSayVWuQPMkxuxXeEmGseoqfrQ52hurs2pu7iV\n");
    dir.write("k.key",
              "untrusted comment: minisign encrypted secret key\n"
              "RWRTY0IyCpn22WtPWOy6wF3cAiDw/LUp2htIf2MRzWzloYECVcoAAAACAAAAAAAAAEAAAAAAhW9uEH1nykEgf+OEmrzcoTU7FLI8"
              "Heo/1iV5Z25a8HbCcZicLPY9LGYdBLLfuCVDL710Blxf0dxXOHCz9kCBJauGRUxt04GjQn7un6qxpMZNAe6gWwytsz/RhtNQR3"
              "6ApSkomnvgv4U=\n");
    our_signature_passes_the_tool("pass word");
}

struct ToolSigns {
    const char* name;
    bool encrypted;
    bool legacy;
};

std::ostream& operator<<(std::ostream& os, const ToolSigns& t) {
    return os << t.name;
}

class MinisignToolSigns : public MinisignTool, public ::testing::WithParamInterface<ToolSigns> {};

// Our key files, with and without a password, signed with by the tool in both algorithms.
TEST_P(MinisignToolSigns, WithOurKeyAndWeVerify) {
    const ToolSigns& row = GetParam();
    const engine::SecretKey key = engine::generate_secret_key();
    dir.write("k.key",
              engine::secret_key_file(key, row.encrypted ? std::optional<std::string>("пароль") : std::nullopt, CHEAP));
    dir.write("k.pub", engine::public_key_file(key.public_key()));
    const std::string sign = std::string(row.encrypted ? "printf 'пароль\\n' | " : "") + "minisign -S " +
                             (row.legacy ? "-l " : "") + "-s k.key -p k.pub -m release.txt -t 'made by the tool'";
    Outcome o = run(dir, sign);
    ASSERT_EQ(o.status, 0) << o.out;
    const auto sig = engine::parse_signature(read_all(dir / "release.txt.minisig"));
    ASSERT_TRUE(sig);
    EXPECT_EQ(sig->algorithm, row.legacy ? engine::SignatureAlgorithm::Legacy : engine::SignatureAlgorithm::Prehashed);
    EXPECT_EQ(sig->trusted_comment, "made by the tool");
    const auto pub = engine::parse_public_key(read_all(dir / "k.pub"));
    ASSERT_TRUE(pub);
    EXPECT_EQ(engine::verify_signature(*sig, *pub, MESSAGE), engine::SignatureCheck::Valid);
    EXPECT_EQ(engine::verify_signature(*sig, *pub, MESSAGE + "x"), engine::SignatureCheck::MessageChanged);
    // The tool reads our public key file too.
    o = run(dir, "minisign -V -p k.pub -m release.txt");
    EXPECT_EQ(o.status, 0) << o.out;
}

INSTANTIATE_TEST_SUITE_P(Keys, MinisignToolSigns,
                         ::testing::Values(ToolSigns{"unencrypted_prehashed", false, false},
                                           ToolSigns{"unencrypted_legacy", false, true},
                                           ToolSigns{"encrypted_prehashed", true, false},
                                           ToolSigns{"encrypted_legacy", true, true}),
                         [](const ::testing::TestParamInfo<ToolSigns>& info) { return std::string(info.param.name); });

} // namespace
