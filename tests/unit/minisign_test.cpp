// Signatures here are made by the real minisign program at test time.
#include "commands/integrity/minisign.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "deployment.hpp"

namespace {

namespace fs = std::filesystem;
using tamsel::integrity::minisign_verify_prehashed;
using tamsel::integrity::MinisignHasher;
using tamsel::integrity::parse_minisign_public_key;
using tamsel::integrity::parse_minisign_signature;
using tamsel::integrity::verify_manifest_signature;

// Expected texts shared by many cases: a signature that does not verify, malformed minisign data,
// and an algorithm id that is not supported.
constexpr const char* kMismatch = "manifest signature does not match: refusing to use this manifest";
constexpr const char* kBadEncoding = "Invalid encoding in minisign data";
constexpr const char* kUnsupported = "This signature algorithm is not supported by this implementation";

// Standard base64 with the +/ alphabet and '=' padding. Each 3-byte group becomes 4 characters,
// and 1 or 2 bytes left over give 2 or 3 characters plus padding: "Ma" becomes "TWE=".
std::string base64(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) {
            out.push_back(kAlphabet[(v >> s) & 63]);
        }
    }
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) {
            v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        }
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream data;
    data << in.rdbuf();
    return data.str();
}

void write_file(const fs::path& path, std::string_view data) {
    std::ofstream out(path, std::ios::binary);
    out << data;
}

// Runs a shell command with its output discarded and records a test failure, with the command
// text, if the exit status is not 0.
void run(const std::string& command) {
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

std::vector<std::string> lines_of(const std::string& file) {
    std::vector<std::string> lines;
    std::stringstream in(file);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Puts a line feed after every line, the last one included, so join_lines(lines_of(x)) gives back
// x for text that ends in a line feed.
std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) {
        out += line + "\n";
    }
    return out;
}

class Minisign : public ::testing::Test {
protected:
    // Runs once for the whole suite. It makes two key pairs without a password, a and b, then four
    // signatures: the document by key a with a trusted comment, the document by a in legacy mode
    // (-l), the document by b, and an empty file by a. dir_ is a heap pointer so the folder path
    // outlives each test and is freed in TearDownTestSuite.
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/tamsel-minisign-XXXXXX";
        dir_ = new fs::path(mkdtemp(pattern));
        const fs::path& d = *dir_;
        run("minisign -G -W -p " + (d / "a.pub").string() + " -s " + (d / "a.key").string());
        run("minisign -G -W -p " + (d / "b.pub").string() + " -s " + (d / "b.key").string());
        write_file(d / "manifest.json", kDocument);
        run("minisign -S -s " + (d / "a.key").string() + " -m " + (d / "manifest.json").string() + " -t " +
            "'signed for tests' -x " + (d / "prehashed.minisig").string());
        run("minisign -S -l -s " + (d / "a.key").string() + " -m " + (d / "manifest.json").string() + " -x " +
            (d / "legacy.minisig").string());
        run("minisign -S -s " + (d / "b.key").string() + " -m " + (d / "manifest.json").string() + " -x " +
            (d / "other.minisig").string());
        write_file(d / "empty", "");
        run("minisign -S -s " + (d / "a.key").string() + " -m " + (d / "empty").string() + " -x " +
            (d / "empty.minisig").string());
    }
    static void TearDownTestSuite() {
        fs::remove_all(*dir_);
        delete dir_;
    }

    // verify_manifest_signature takes the key as the base64 of the whole .pub file, comment line
    // included.
    static std::string key_text() { return base64(read_file(*dir_ / "a.pub")); }
    static std::string sig_file(const char* name) { return read_file(*dir_ / name); }

    static constexpr std::string_view kDocument = "{\"client_version\":\"1.0\",\"files\":[]}\n";
    static fs::path* dir_;
};

fs::path* Minisign::dir_ = nullptr;

// The key text is the base64 of a whole minisign .pub file. minisign names the key id
// in the file's comment line without leading zeros, so about one key in 256 has a
// shorter comment and a key text shorter than the usual 152 characters; the comment is
// never read, and such a key works like any other.
TEST_F(Minisign, KeyTextIsTheBase64OfThePublicKeyFileWhateverItsCommentSays) {
    const std::string signature = base64(sig_file("prehashed.minisig"));
    const auto lines = lines_of(read_file(*dir_ / "a.pub"));
    ASSERT_EQ(lines.size(), 2u);
    const auto key = parse_minisign_public_key(join_lines(lines));
    ASSERT_TRUE(key.has_value()) << key.error();
    // The public key's algorithm bytes read "Ed" even though the signature it checks is the
    // prehashed kind.
    EXPECT_EQ(std::string_view(key->algorithm.data(), 2), "Ed");

    const struct {
        const char* what;
        std::string comment;
    } cases[] = {
        {"the comment as made", lines[0]},
        {"a key id of 16 digits", "untrusted comment: minisign public key 0123456789ABCDEF"},
        {"a key id whose first byte is zero", "untrusted comment: minisign public key 3456789ABCDEF"},
        {"an empty comment", ""},
    };
    for (const auto& c : cases) {
        // Only the second line, the key itself, is kept from the real file; the comment line is
        // swapped for each case's text.
        const std::string text = base64(c.comment + "\n" + lines[1] + "\n");
        const auto result = verify_manifest_signature(kDocument, signature, text);
        EXPECT_TRUE(result.has_value()) << c.what << ": " << result.error();
    }

    // The program carries the deployment's .pub file whole, as made.
    EXPECT_EQ(tamsel::deployment::kManifestPublicKey,
              base64(read_file(fs::path(TAMSEL_DEPLOY_KEY_DIR) / "manifest.pub")));
}

TEST_F(Minisign, AcceptsOnlyAnUntouchedPrehashedSignatureByTheKey) {
    const std::string good = sig_file("prehashed.minisig");
    const auto edit_line = [&](std::size_t index, const std::function<void(std::string&)>& change) {
        auto lines = lines_of(good);
        change(lines.at(index));
        return base64(join_lines(lines));
    };
    // The signature line holds base64 of algorithm (2), key id (8), signature (64).
    const auto edit_signature_bytes = [&](const std::function<void(std::string&)>& change) {
        return edit_line(1, [&](std::string& line) {
            auto bytes = tamsel::integrity::parse_minisign_signature(good);
            std::string raw;
            raw.append(bytes->algorithm.data(), 2);
            raw.append(reinterpret_cast<const char*>(bytes->key_id.data()), 8);
            raw.append(reinterpret_cast<const char*>(bytes->signature.data()), 64);
            change(raw);
            line = base64(raw);
        });
    };
    std::string changed_document(kDocument);
    // Flips the lowest bit of byte 10, so the document keeps its length but no longer matches what
    // was signed.
    changed_document[10] ^= 0x01;

    struct Case {
        const char* what;
        std::string document;
        std::string signature;
        std::string error; // empty: accepted
    };
    // Blank space around the base64 body is trimmed. The trusted comment and the global signature
    // are covered by the signature, so editing either fails. raw[5] lies in the key id at bytes 2
    // to 9. Setting raw[1] to 'd' gives the legacy id "Ed", so the bytes are checked as a legacy
    // signature and fail. substr(9) drops "trusted c", so the line loses its required prefix. A
    // raw .minisig is refused at offset 9 because "untrusted" is nine characters and a space,
    // symbol 32, follows. A trailing 0xff is reported as not text rather than as bad base64, so
    // the text check comes first.
    const std::vector<Case> cases = {
        {"exact document and signature", std::string(kDocument), base64(good), ""},
        {"signature body with a trailing line feed", std::string(kDocument), base64(good) + "\n", ""},
        {"signature body with surrounding blanks", std::string(kDocument), "  " + base64(good) + " \r\n", ""},
        {"one byte of the document changed", changed_document, base64(good), kMismatch},
        {"one byte appended to the document", std::string(kDocument) + " ", base64(good), kMismatch},
        {"trusted comment edited", std::string(kDocument),
         edit_line(2, [](std::string& l) { l.back() = l.back() == 's' ? 'S' : 's'; }), kMismatch},
        {"trusted comment emptied", std::string(kDocument),
         edit_line(2, [](std::string& l) { l = "trusted comment: "; }), kMismatch},
        {"global signature edited", std::string(kDocument),
         edit_line(3, [](std::string& l) { l[0] = l[0] == 'A' ? 'B' : 'A'; }), kMismatch},
        {"key id edited", std::string(kDocument),
         edit_signature_bytes([](std::string& raw) { raw[5] ^= 0x40; }), kMismatch},
        {"prehashed id turned into the legacy id", std::string(kDocument),
         edit_signature_bytes([](std::string& raw) { raw[1] = 'd'; }), kMismatch},
        {"legacy signature by the right key", std::string(kDocument), base64(sig_file("legacy.minisig")),
         kMismatch},
        {"valid signature by another key", std::string(kDocument), base64(sig_file("other.minisig")),
         kMismatch},
        {"signature of another document by the right key", std::string(kDocument),
         base64(sig_file("empty.minisig")), kMismatch},
        {"unknown algorithm id", std::string(kDocument),
         edit_signature_bytes([](std::string& raw) { raw[0] = 'X'; }),
         std::string("invalid manifest signature: ") + kUnsupported},
        {"third line without its prefix", std::string(kDocument),
         edit_line(2, [](std::string& l) { l = l.substr(9); }),
         std::string("invalid manifest signature: ") + kBadEncoding},
        {"signature line one byte short", std::string(kDocument),
         edit_signature_bytes([](std::string& raw) { raw.pop_back(); }),
         std::string("invalid manifest signature: ") + kBadEncoding},
        {"global signature line missing", std::string(kDocument),
         base64(join_lines({lines_of(good)[0], lines_of(good)[1], lines_of(good)[2]})),
         std::string("invalid manifest signature: ") + kBadEncoding},
        {"the minisign file itself instead of its base64", std::string(kDocument), good,
         "manifest signature is not valid base64: Invalid symbol 32, offset 9."},
        {"signature body that is not UTF-8", std::string(kDocument), base64(good) + "\xff",
         "manifest signature is not text"},
        {"signature body decoding to bytes that are not UTF-8", std::string(kDocument), base64("\xff\xfe"),
         "manifest signature is not text"},
        {"empty signature body", std::string(kDocument), "",
         std::string("invalid manifest signature: ") + kBadEncoding},
    };
    for (const auto& c : cases) {
        const auto result = verify_manifest_signature(c.document, c.signature, key_text());
        if (c.error.empty()) {
            EXPECT_TRUE(result.has_value()) << c.what << ": " << result.error();
        } else {
            ASSERT_FALSE(result.has_value()) << c.what;
            EXPECT_EQ(result.error(), c.error) << c.what;
        }
    }
}

TEST_F(Minisign, EmptyDocumentVerifiesAgainstItsOwnSignature) {
    // An empty document is signed and checked like any other; it is not taken as missing input.
    EXPECT_TRUE(verify_manifest_signature("", base64(sig_file("empty.minisig")), key_text()).has_value());
}

TEST_F(Minisign, ADocumentHashedInPiecesVerifiesLikeTheWhole) {
    const auto key = parse_minisign_public_key(read_file(*dir_ / "a.pub"));
    const auto signature = parse_minisign_signature(sig_file("prehashed.minisig"));
    ASSERT_TRUE(key && signature);
    // Feeds the pieces to one MinisignHasher in order, so the digest is over their concatenation.
    const auto digest_of = [](const std::vector<std::string_view>& pieces) {
        MinisignHasher hasher;
        for (std::string_view piece : pieces) {
            hasher.update(piece);
        }
        return hasher.finish();
    };
    const std::string_view doc = kDocument;
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, doc.size() / 2, doc.size()}) {
        // An empty piece in the middle and cuts at 0, 1, half and the full length must all give
        // the same digest as the whole document.
        const auto digest = digest_of({doc.substr(0, cut), "", doc.substr(cut)});
        EXPECT_TRUE(minisign_verify_prehashed(*key, *signature, digest)) << "cut at " << cut;
    }
    // The document twice is a different message, and a legacy signature fails the prehashed check
    // even on the correct digest.
    EXPECT_FALSE(minisign_verify_prehashed(*key, *signature, digest_of({doc, doc})));
    const auto legacy = parse_minisign_signature(sig_file("legacy.minisig"));
    ASSERT_TRUE(legacy);
    EXPECT_FALSE(minisign_verify_prehashed(*key, *legacy, digest_of({doc})));
}

TEST_F(Minisign, RefusesAMalformedPublicKey) {
    const auto pub_lines = lines_of(read_file(*dir_ / "a.pub"));
    struct Case {
        const char* what;
        std::string key_text;
        std::string error;
    };
    // A key text decoding to non-UTF-8 bytes is refused as not text, a step apart from bad base64.
    // A key line of only 52 characters is too short to hold a key. Replacing its first two base64
    // characters changes the leading algorithm bytes to an id that is not supported.
    const std::vector<Case> cases = {
        {"key text with a pad too many", key_text() + "=",
         "manifest public key is not valid base64: Invalid padding"},
        {"key text decoding to bytes that are not UTF-8", base64("\x80"), "manifest public key is not text"},
        {"only the comment line", base64(pub_lines[0] + "\n"),
         std::string("invalid manifest public key: ") + kBadEncoding},
        {"key line without the comment line", base64(pub_lines[1] + "\n"),
         std::string("invalid manifest public key: ") + kBadEncoding},
        {"key line cut short", base64(pub_lines[0] + "\n" + pub_lines[1].substr(0, 52) + "\n"),
         std::string("invalid manifest public key: ") + kBadEncoding},
        {"key with an unknown algorithm id",
         base64(pub_lines[0] + "\n" + "Qk" + pub_lines[1].substr(2) + "\n"),
         std::string("invalid manifest public key: ") + kUnsupported},
    };
    const std::string signature = base64(sig_file("prehashed.minisig"));
    for (const auto& c : cases) {
        const auto result = verify_manifest_signature(kDocument, signature, c.key_text);
        ASSERT_FALSE(result.has_value()) << c.what;
        EXPECT_EQ(result.error(), c.error) << c.what;
    }
}

TEST_F(Minisign, DeploymentKeyVerifiesWhatItsSecretKeySigns) {
    const fs::path keys = TAMSEL_DEPLOY_KEY_DIR;
    const fs::path document = *dir_ / "deployed.json";
    write_file(document, kDocument);
    // Signs with the deployment's secret key at test time, then checks that the public key built
    // into the program verifies the result.
    run("minisign -S -s " + (keys / "manifest.key").string() + " -m " + document.string() + " -x " +
        (*dir_ / "deployed.minisig").string());
    const auto result = verify_manifest_signature(kDocument, base64(sig_file("deployed.minisig")),
                                                  tamsel::deployment::kManifestPublicKey);
    EXPECT_TRUE(result.has_value()) << result.error();
}

} // namespace
