// SHA-256 digests of image files: of bytes added, of zeros added, and of a file read back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/image_digest.h"
#include "tests/test_support.h"

namespace {

// The digest of `parts` added one after the other.
std::string digest_of_parts(const std::vector<std::string>& parts)
{
    Sha256Digest digest;
    EXPECT_TRUE(sha256_start(digest));
    for (const std::string& part : parts) sha256_add(digest, part.data(), part.size());
    return sha256_finish(digest);
}

TEST(ImageDigest, GivesTheKnownDigestsInLowercaseHex)
{
    struct Case {
        const char* name;
        std::vector<std::string> parts;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"no bytes", {}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", {"abc"}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abc in pieces", {"a", "", "bc"}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"two blocks' worth",
         {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"},
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const Case& c : cases) EXPECT_EQ(digest_of_parts(c.parts), c.expected) << c.name;
}

TEST(ImageDigest, ZerosAddedAreThoseOfAFileThatHoldsThem)
{
    // Across the size of the zeros added at a time, and in two calls.
    for (const std::uint64_t count : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{1} << 20,
                                      (std::uint64_t{3} << 20) + 17}) {
        Sha256Digest digest;
        ASSERT_TRUE(sha256_start(digest));
        sha256_add(digest, "x", 1);
        sha256_add_zeros(digest, count / 2);
        sha256_add_zeros(digest, count - count / 2);
        TempDir dir;
        std::string content(static_cast<std::size_t>(count) + 1, '\0');
        content[0] = 'x';
        dir.write("zeros", content);
        EXPECT_EQ(sha256_finish(digest), sha256_of_file(dir.path() + "/zeros", nullptr)) << count;
    }
    // A million zero bytes, by a digest known apart from this library.
    Sha256Digest digest;
    ASSERT_TRUE(sha256_start(digest));
    sha256_add_zeros(digest, 1000000);
    EXPECT_EQ(sha256_finish(digest), "d29751f2649b32ff572b5e0a9f541ea660a50f94ff0beedfb0b692b924cc8025");
}

TEST(ImageDigest, AFileThatCannotBeReadOrIsStoppedHasNoDigest)
{
    TempDir dir;
    EXPECT_EQ(sha256_of_file(dir.path() + "/missing", nullptr), "");
    dir.write("abc", "abc");
    EXPECT_EQ(sha256_of_file(dir.path() + "/abc", nullptr),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_of_file(dir.path() + "/abc", [] { return true; }), "");
    // A digest finished or never started gives none and takes no bytes.
    Sha256Digest digest;
    sha256_add(digest, "abc", 3);
    EXPECT_EQ(sha256_finish(digest), "");
    ASSERT_TRUE(sha256_start(digest));
    EXPECT_FALSE(sha256_finish(digest).empty());
    EXPECT_EQ(sha256_finish(digest), "");
}

}  // namespace
