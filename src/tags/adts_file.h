// Raw AAC (an ADTS stream, ".aac"): TagLib has no class for it, so this small
// one reads an ID3v2 tag at the start of the file, measures the audio by
// walking the ADTS frames after it, and saves by rewriting the ID3v2 block.
#pragma once

#include <taglib/tfile.h>

#include <memory>

#include "util/duration.h"

namespace TagLib::ID3v2 {
class Tag;
}

namespace tolvaren {

class AdtsFile : public TagLib::File {
public:
    // Parses the stream (which must outlive this object). Invalid when no
    // ADTS frame follows the optional ID3v2 tag.
    explicit AdtsFile(TagLib::IOStream* stream);
    ~AdtsFile() override;

    // The ID3v2 tag, or null when the file has none.
    TagLib::ID3v2::Tag* id3v2_tag() const noexcept { return tag_.get(); }
    // The ID3v2 tag, made empty first when the file has none.
    TagLib::ID3v2::Tag* create_id3v2_tag();
    Duration audio_length() const noexcept { return length_; }

    TagLib::Tag* tag() const override;
    // Audio properties are given by audio_length() instead.
    TagLib::AudioProperties* audioProperties() const override { return nullptr; }
    // Rewrites the ID3v2 block as version 2.4 (padding kept by TagLib's
    // renderer); true without writing when there is no tag.
    bool save() override;

private:
    TagLib::IOStream* stream_;
    std::unique_ptr<TagLib::ID3v2::Tag> tag_;
    long tag_size_ = 0;  // bytes of the ID3v2 block on disk, header and footer included
    Duration length_;
};

}  // namespace tolvaren
