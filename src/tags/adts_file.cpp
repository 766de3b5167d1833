/*
 * Reads and rewrites the ID3v2 block at the front of a raw AAC stream. The block's size on disk
 * links the two: the constructor starts the frame walk right after it, and save replaces that many
 * bytes.
 */
#include "tags/adts_file.h"

#include <taglib/id3v2header.h>
#include <taglib/id3v2tag.h>

#include "tags/frame_walk.h"

namespace tolvaren {

AdtsFile::AdtsFile(TagLib::IOStream* stream) : TagLib::File(stream), stream_(stream) {
    if (!isOpen()) {
        setValid(false);
        return;
    }
    seek(0);
    if (readBlock(3) == TagLib::ByteVector("ID3", 3)) {
        tag_ = std::make_unique<TagLib::ID3v2::Tag>(this, 0);
        tag_size_ = static_cast<long>(tag_->header()->completeTagSize());
    }
    const long end = length();
    const AdtsStream audio = adts_length_by_frames(*stream_, tag_size_, end);
    if (!audio.valid) {
        setValid(false);
        return;
    }
    length_ = audio.length;
}

AdtsFile::~AdtsFile() = default;

TagLib::Tag* AdtsFile::tag() const { return tag_.get(); }

TagLib::ID3v2::Tag* AdtsFile::create_id3v2_tag() {
    // Exists in memory only; tag_size_ stays 0 until save puts the block in front of the audio.
    if (!tag_) tag_ = std::make_unique<TagLib::ID3v2::Tag>();
    return tag_.get();
}

bool AdtsFile::save() {
    if (readOnly() || !isValid()) return false;
    if (!tag_) return true;
    const TagLib::ByteVector data = tag_->render(TagLib::ID3v2::v4);
    insert(data, 0, static_cast<unsigned long>(tag_size_));
    // Lets a second save replace the block just written.
    tag_size_ = static_cast<long>(data.size());
    return true;
}

}  // namespace tolvaren
