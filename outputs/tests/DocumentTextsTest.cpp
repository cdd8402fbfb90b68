// The room of released documents' texts, kept for the texts of the next documents.
#include <gtest/gtest.h>

#include <string>

#include "foundation/SharedHandle.h"
#include "outputs/BulkDocument.h"

namespace gardelin {
namespace {

// Empties the process-wide store, so that a test sees only its own texts.
void DrainTexts() {
    while (DocumentTexts::KeptBytes() != 0) (void)DocumentTexts::Take();
}

TEST(DocumentTexts, ReleasedDocumentsLendTheirRoomToTheNextTexts) {
    DrainTexts();
    EXPECT_EQ(DocumentTexts::Take().capacity(), std::string().capacity());
    {
        auto document = MakeShared<BulkDocument>();
        ASSERT_TRUE(document);
        document->json.assign(3000, 'x');
    }
    const size_t room = DocumentTexts::KeptBytes();
    EXPECT_GE(room, 3000u);
    const std::string text = DocumentTexts::Take();
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(text.capacity(), room);
    EXPECT_EQ(DocumentTexts::KeptBytes(), 0u);
}

TEST(DocumentTexts, KeepsNoHugeTextAndNoMoreThanItsBound) {
    DrainTexts();
    DocumentTexts::Give(std::string(DocumentTexts::kLargestKept + 1, 'h'));
    EXPECT_EQ(DocumentTexts::KeptBytes(), 0u);
    const size_t each = DocumentTexts::kLargestKept;
    for (size_t given = 0; given < DocumentTexts::kKeepBytes / each + 4; ++given) {
        DocumentTexts::Give(std::string(each, 'b'));
    }
    EXPECT_LE(DocumentTexts::KeptBytes(), DocumentTexts::kKeepBytes);
    EXPECT_GE(DocumentTexts::KeptBytes(), DocumentTexts::kKeepBytes - each);
    DrainTexts();
}

}  // namespace
}  // namespace gardelin
