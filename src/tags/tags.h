// The tag layer: the one place that opens audio files with TagLib. A file is
// parsed as the format its lower-cased extension names (never by content), one
// tag is chosen (the format's primary tag, else the first tag the file has),
// and its title, artist, album and pictures are read or its fields rewritten.
//
// Safe to use from any thread; a TagFile itself belongs to one thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/duration.h"

namespace tolvaren {

// The formats the reader knows, one per accepted extension (wma has none).
enum class AudioFormat { Mpeg, Flac, OggVorbis, OggOpus, Wav, Mp4, Aac };

// The kinds of tag a file can carry.
enum class TagKind { Id3v2, Xiph, Mp4, Ape, Id3v1, RiffInfo };

// The format a lower-cased extension names: "mp3", "flac", "ogg", "opus",
// "wav", "m4a", "aac". None for anything else, "wma" included.
std::optional<AudioFormat> format_for_extension(std::string_view lower_ext) noexcept;

// The file name's extension lower-cased (full Unicode lower-casing): the text
// after the last ".". None when the name has no ".", when its only "." is the
// first character (".mp3"), for "..", and when the extension is not valid
// UTF-8 text.
std::optional<std::string> lower_extension(const std::filesystem::path& file);

// The file name (the path's last component) as UTF-8 text; none when it is
// not valid Unicode.
std::optional<std::string> file_name_text(const std::filesystem::path& file);

// The file name without its last extension (same rule as lower_extension), or
// none when that text is not valid UTF-8.
std::optional<std::string> file_stem_text(const std::filesystem::path& file);

// One tag's title, artist and album: the first entry of each field. A missing
// field is none; a present field with empty text is an empty string.
struct TagFields {
    std::optional<std::string> title;
    std::optional<std::string> artist;
    std::optional<std::string> album;
    friend bool operator==(const TagFields&, const TagFields&) = default;
};

// A file's loudness tags, as ReplayGain values: gains in dB towards the
// ReplayGain reference level, peaks as linear sample values (1 = full scale).
// Read from ReplayGain tags (ID3v2 TXXX, Vorbis comments, MP4 freeform
// "----:com.apple.iTunes:" items, APE: REPLAYGAIN_TRACK_GAIN, …_PEAK,
// REPLAYGAIN_ALBUM_GAIN, …_PEAK) or, when a gain has none, from Opus' R128
// tags (R128_TRACK_GAIN, R128_ALBUM_GAIN: 1/256 dB towards -23 LUFS, which is
// 5 dB below the ReplayGain reference). A value that does not parse is none.
struct Loudness {
    std::optional<double> track_gain;
    std::optional<double> track_peak;
    std::optional<double> album_gain;
    std::optional<double> album_peak;
    friend bool operator==(const Loudness&, const Loudness&) = default;
};

// One embedded picture's raw bytes, as stored.
using PictureBytes = std::vector<unsigned char>;

class TagFile {
public:
    enum class Mode { Read, ReadWrite };

    // Opens and parses `path` as the format its extension names. The error
    // text says why it cannot ("unsupported extension", "cannot open file",
    // "not a valid … file"). ReadWrite opens the file for writing as well and
    // fails with the system's description when it cannot. `as` parses the
    // file as that format whatever its name (a temporary copy of a track).
    static std::expected<TagFile, std::string> open(const std::filesystem::path& path, Mode mode = Mode::Read,
                                                    std::optional<AudioFormat> as = std::nullopt);

    TagFile(TagFile&&) noexcept;
    TagFile& operator=(TagFile&&) noexcept;
    TagFile(const TagFile&) = delete;
    TagFile& operator=(const TagFile&) = delete;
    ~TagFile();

    AudioFormat format() const noexcept;

    // The kind of the chosen tag; none when the file has no tag at all.
    std::optional<TagKind> tag_kind() const noexcept;

    // The chosen tag's fields (all none without a tag).
    TagFields fields() const;

    // The audio length; zero when it cannot be determined.
    Duration duration() const noexcept;

    // The loudness tags of every tag the file carries (the first that has a
    // value wins for each).
    Loudness loudness() const;

    // The chosen tag's pictures in stored order (empty without a tag).
    std::vector<PictureBytes> pictures() const;

    // Gives a file that has no tag at all the format's primary tag (empty,
    // stored by the next save) and chooses it. Does nothing when it has one.
    void create_primary_tag();

    // Sets the given fields of the tag in use (the chosen one unless use_tag
    // picked another), each replacing every entry of
    // that field by one text entry; fields left none keep their entries. An
    // ID3v1 tag gets what its fields can hold (see put_fields).
    // Does nothing when the file has no tag (no tag is created). Returns
    // whether the tag's entries changed, so an unchanged file need not be written.
    bool set_fields(const TagFields& fields);

    // Makes the tag in use hold exactly `fields`: a field with text gets that
    // one entry, a field that is none loses every entry it has (so does a
    // field of empty text: the tag kinds drop empty entries). An ID3v1 tag
    // gets what its 30-byte Latin-1 fields can hold: the first 30 characters,
    // "?" for one outside Latin-1, blanks at either end dropped. Returns
    // whether the tag's values changed. Does nothing when the file has no tag.
    bool put_fields(const TagFields& fields);

    // The kinds of the tags the file carries besides the chosen one (an MP3's
    // APE and ID3v1 tags beside its ID3v2 tag, a WAV file's RIFF INFO list
    // beside its ID3 chunk), in the file's order.
    std::vector<TagKind> other_tag_kinds() const;

    // Makes fields(), the setters, album_artist() and pictures() work on the
    // file's tag of `kind` (one of other_tag_kinds()), or on the chosen tag
    // again with none or the chosen tag's kind. False, nothing changed, when
    // the file carries no tag of that kind.
    bool use_tag(std::optional<TagKind> kind);

    // The tag's album artist (ID3v2 TPE2, Vorbis ALBUMARTIST, MP4 aART, APE
    // "Album Artist"); none when absent or when the kind has no such field
    // (ID3v1, RIFF INFO).
    std::optional<std::string> album_artist() const;

    // Makes the tag's album artist `value` (none or empty: removed). Returns
    // whether it changed; false for a kind without the field.
    bool put_album_artist(const std::optional<std::string>& value);

    // Writes every tag of the file back (ID3v2 as version 2.4, other kinds
    // kept). Succeeds without writing when the file has no tag. Fails with a
    // text when the file was opened read-only or the write fails.
    std::expected<void, std::string> save();

    // Closes the file. For a file opened for writing, fails with the first
    // write, flush or close failure of its life (a save that seemed to work
    // included). Afterwards only the destructor may be called.
    std::expected<void, std::string> close();

    struct Impl;

private:
    explicit TagFile(std::unique_ptr<Impl> impl) noexcept;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tolvaren
