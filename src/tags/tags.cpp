/*
 * Opens an audio file, checks it, lets TagLib parse it through a stream held here, and then reads
 * or changes its tags. TagFile::open picks the format, builds the stream, runs the checks, creates
 * the matching TagLib file object, chooses the primary tag and measures the length; what it finds
 * sits in one Impl that the other methods share. fields(), pictures(), album_artist() and the
 * setters work on the tag in use, which use_tag can switch, while loudness() looks through the
 * tags by format. Setters change TagLib's objects in memory, and save() is what writes them out.
 * close() must come last, because the tag pointers belong to the file object it destroys.
 */
#include "tags/tags.h"

#include <taglib/apeitem.h>
#include <taglib/apetag.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2frame.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mp4coverart.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/mpegfile.h>
#include <taglib/mpegproperties.h>
#include <taglib/opusfile.h>
#include <taglib/opusproperties.h>
#include <taglib/textidentificationframe.h>
#include <taglib/tfilestream.h>
#include <taglib/tpropertymap.h>
#include <taglib/vorbisfile.h>
#include <taglib/vorbisproperties.h>
#include <taglib/wavfile.h>
#include <taglib/wavproperties.h>
#include <taglib/xiphcomment.h>
#include <taglib/flacproperties.h>
#include <taglib/mp4properties.h>

#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/path_text.h"
#include "platform/file_io.h"
#include "tags/adts_file.h"
#include "tags/frame_walk.h"
#include "tags/preparse.h"
#include "tags/read_stream.h"
#include "tags/write_stream.h"
#include "util/text.h"

namespace tolvaren {

namespace {

// The file name as UTF-8, or none when the name is not valid Unicode.
std::optional<std::string> name_text(const std::filesystem::path& file) { return platform::file_name_text(file); }

// Position of the "." that starts the extension in a name's bytes, if any.
// UTF-8 never uses the byte '.' inside a multi-byte character, so a byte search
// is a character search.
std::optional<size_t> extension_dot(std::string_view name) {
    // In ".." the last dot is at position 1, so the test for position 0 below would not catch it.
    // A name whose one dot comes first, such as ".mp3", has no extension, and "a.b.mp3" gives 3,
    // the last dot.
    if (name == "..") return std::nullopt;
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return dot;
}

// The extension that names `format` (for messages).
std::string_view extension_of(AudioFormat format) noexcept {
    // No default label, so a compiler can warn when a new format is left out; a value outside the
    // enumerators gets an empty name.
    switch (format) {
        case AudioFormat::Mpeg: return "mp3";
        case AudioFormat::Flac: return "flac";
        case AudioFormat::OggVorbis: return "ogg";
        case AudioFormat::OggOpus: return "opus";
        case AudioFormat::Wav: return "wav";
        case AudioFormat::Mp4: return "m4a";
        case AudioFormat::Aac: return "aac";
    }
    return {};
}

// The name's bytes, valid UTF-8 or not (see platform::path_to_bytes); for
// the extension rule, which looks at the extension's validity alone.
std::string name_bytes(const std::filesystem::path& file) {
    // Unlike name_text this cannot come back empty-handed on odd bytes, so a file with an
    // unreadable stem but a plain "mp3" at the end still gets its format.
    return platform::path_to_bytes(file.filename().native());
}

// These two are the border between our UTF-8 strings and TagLib's wide ones. The encoding has to
// be named on the way in, since TagLib takes a narrow string as Latin-1 by default, and `true`
// asks for UTF-8 on the way out.
TagLib::String to_taglib(const std::string& s) { return TagLib::String(s, TagLib::String::UTF8); }
std::string from_taglib(const TagLib::String& s) { return s.to8Bit(true); }

// Copies the data, so the result stays usable after the TagLib file that held the picture is gone.
PictureBytes to_bytes(const TagLib::ByteVector& v) {
    const auto* p = reinterpret_cast<const unsigned char*>(v.data());
    return PictureBytes(p, p + v.size());
}

// The first value of the first frame with this ID. No frame gives none, while a frame without
// values gives an empty string, so callers can tell a missing entry from an empty one.
std::optional<std::string> id3v2_text(const TagLib::ID3v2::Tag& tag, const char* frame_id) {
    const auto& map = tag.frameListMap();
    const auto it = map.find(TagLib::ByteVector(frame_id));
    if (it == map.end() || it->second.isEmpty()) return std::nullopt;
    // The frame ID does not settle the class of the object: TagLib can keep a frame it could not
    // interpret as another type, and that counts as absent here.
    const auto* frame = dynamic_cast<const TagLib::ID3v2::TextIdentificationFrame*>(it->second.front());
    if (frame == nullptr) return std::nullopt;
    const TagLib::StringList values = frame->fieldList();
    // A frame whose text is empty is an empty entry, not a missing one.
    return values.isEmpty() ? std::string() : from_taglib(values.front());
}

// The first value of a field. TagLib stores comment field names in upper case, so `key` must be
// given in upper case to be found.
std::optional<std::string> xiph_text(const TagLib::Ogg::XiphComment& tag, const char* key) {
    const auto& map = tag.fieldListMap();
    const auto it = map.find(key);
    if (it == map.end() || it->second.isEmpty()) return std::nullopt;
    return from_taglib(it->second.front());
}

std::optional<std::string> mp4_text(const TagLib::MP4::Tag& tag, const char* key) {
    const TagLib::String k(key, TagLib::String::UTF8);
    if (!tag.contains(k)) return std::nullopt;
    // Items that hold numbers or pictures have no string list: not text.
    const TagLib::StringList values = tag.item(k).toStringList();
    if (values.isEmpty()) return std::nullopt;
    return from_taglib(values.front());
}

// TagLib keys its APE item map in upper case, so `key` must be upper case too. Binary items and
// locators are passed over by the type test, and a text item without values is an empty entry.
std::optional<std::string> ape_text(const TagLib::APE::Tag& tag, const char* key) {
    const auto& map = tag.itemListMap();
    const auto it = map.find(key);
    if (it == map.end() || it->second.type() != TagLib::APE::Item::Text) return std::nullopt;
    const TagLib::StringList values = it->second.values();
    return values.isEmpty() ? std::string() : from_taglib(values.front());
}

// INFO holds one string for an ID, so there is no list to take a first value from. The map is
// returned by value, and the copy must live as long as the iterator into it.
std::optional<std::string> info_text(const TagLib::RIFF::Info::Tag& tag, const char* id) {
    const auto map = tag.fieldListMap();
    const auto it = map.find(TagLib::ByteVector(id));
    if (it == map.end()) return std::nullopt;
    return from_taglib(it->second);
}

// ID3v1 fields are fixed-width and always present; an all-blank field is how
// the format says "no value", so it counts as absent.
std::optional<std::string> id3v1_text(const TagLib::String& s) {
    if (s.isEmpty()) return std::nullopt;
    return from_taglib(s);
}

// The system's description of why `path` cannot be opened for writing, or
// none when it can.
std::optional<std::string> write_open_error(const std::filesystem::path& path) {
    // The file is opened and closed again just to learn the reason. errno has to be read straight
    // after the failed open, before another call can overwrite it.
    FILE* f = platform::open_file(path, true);
    if (f == nullptr) return std::string(std::strerror(errno));
    std::fclose(f);
    return std::nullopt;
}

}  // namespace

// Everything an open TagFile knows. `kind` and `tag` change together, as do `chosen_kind` and
// `chosen_tag`; with no chosen tag all four are empty. The pointers borrow from `file`, which in
// turn reads through `stream`, so these must be let go in the order tag pointers, file, stream.
struct TagFile::Impl {
    AudioFormat format{};
    // The stream outlives the file object that reads from it.
    std::unique_ptr<TagLib::IOStream> stream;
    // A second, typed pointer to the object `stream` owns, needed for failure() and close(), which
    // the TagLib base class does not have. Null when reading, and never to be deleted through this
    // pointer.
    WriteFileStream* writer = nullptr;  // `stream` when opened for writing
    std::unique_ptr<TagLib::File> file;
    // The tag that fields() and the setters work on, owned by `file`: the
    // chosen one, or another the caller picked with use_tag.
    std::optional<TagKind> kind;
    TagLib::Tag* tag = nullptr;
    // The chosen tag itself.
    std::optional<TagKind> chosen_kind;
    TagLib::Tag* chosen_tag = nullptr;
    Duration length;
    // Stays -1 for the other formats. open() fills it before measure() runs, which starts its
    // search for the length here.
    int64_t first_frame = -1;  // MPEG: where the audio starts

    // The file object holds a plain pointer to the stream, so it has to go first. Spelled out
    // here, the order holds even if the members are rearranged.
    ~Impl() {
        file.reset();
        stream.reset();
    }

    // An unchecked cast: F must be the class open() created for `format`, and `file` must not have
    // been closed, or the behaviour is undefined. Callers therefore switch on `format` first.
    template <class F>
    F& as() const {
        return static_cast<F&>(*file);
    }

    void choose_tag();
    void measure();
    // Every tag the file carries, chosen or not, in the order choose_tag
    // looks at them.
    std::vector<std::pair<TagKind, TagLib::Tag*>> carried_tags() const;
    TagLib::PropertyMap chosen_properties() const;
};

// Every entry of the chosen tag, through the tag kind's own mapping (the
// base class sees only the first value of a few fields).
TagLib::PropertyMap TagFile::Impl::chosen_properties() const {
    // Reads `kind` and `tag`, the tag in use, so after use_tag it lists the entries of the tag
    // switched to. The setters compare two of these maps to see whether they changed something.
    if (!kind) return {};
    // The casts pick the properties() of the concrete class; called through the base pointer, it
    // would give the reduced set that the last line returns for ID3v1 and INFO.
    switch (*kind) {
        case TagKind::Id3v2: return static_cast<const TagLib::ID3v2::Tag&>(*tag).properties();
        case TagKind::Xiph: return static_cast<const TagLib::Ogg::XiphComment&>(*tag).properties();
        case TagKind::Mp4: return static_cast<const TagLib::MP4::Tag&>(*tag).properties();
        case TagKind::Ape: return static_cast<const TagLib::APE::Tag&>(*tag).properties();
        case TagKind::Id3v1:
        case TagKind::RiffInfo: break;
    }
    return tag->properties();
}

// The first tag carried becomes both the chosen one and the one in use. A file without tags leaves
// all four members empty, which is what create_primary_tag tests for.
void TagFile::Impl::choose_tag() {
    const auto carried = carried_tags();
    if (carried.empty()) return;
    chosen_kind = kind = carried.front().first;
    chosen_tag = tag = carried.front().second;
}

// Built afresh on each call from what the file object reports. The order decides which tag is
// chosen, so moving a line here changes which tag users see. The pointers stay owned by `file`.
std::vector<std::pair<TagKind, TagLib::Tag*>> TagFile::Impl::carried_tags() const {
    std::vector<std::pair<TagKind, TagLib::Tag*>> out;
    // Drops null pointers, so the formats that are not asked a has... question first need no test
    // of their own.
    auto pick = [&](TagKind k, TagLib::Tag* t) {
        if (t != nullptr) out.emplace_back(k, t);
    };
    // The primary tag first, then the others in the order TagLib keeps them.
    switch (format) {
        case AudioFormat::Mpeg: {
            auto& f = as<TagLib::MPEG::File>();
            // The has... question matters: TagLib may hand out a tag object for a file that has no
            // such tag on disk, and without the test that empty object would be chosen.
            if (f.hasID3v2Tag()) pick(TagKind::Id3v2, f.ID3v2Tag());
            if (f.hasAPETag()) pick(TagKind::Ape, f.APETag());
            if (f.hasID3v1Tag()) pick(TagKind::Id3v1, f.ID3v1Tag());
            break;
        }
        case AudioFormat::Flac: {
            auto& f = as<TagLib::FLAC::File>();
            if (f.hasXiphComment()) pick(TagKind::Xiph, f.xiphComment());
            if (f.hasID3v2Tag()) pick(TagKind::Id3v2, f.ID3v2Tag());
            if (f.hasID3v1Tag()) pick(TagKind::Id3v1, f.ID3v1Tag());
            break;
        }
        case AudioFormat::OggVorbis:
            // The comment header is a mandatory part of the stream.
            pick(TagKind::Xiph, as<TagLib::Ogg::Vorbis::File>().tag());
            break;
        case AudioFormat::OggOpus:
            pick(TagKind::Xiph, as<TagLib::Ogg::Opus::File>().tag());
            break;
        case AudioFormat::Wav: {
            auto& f = as<TagLib::RIFF::WAV::File>();
            if (f.hasID3v2Tag()) pick(TagKind::Id3v2, f.ID3v2Tag());
            if (f.hasInfoTag()) pick(TagKind::RiffInfo, f.InfoTag());
            break;
        }
        case AudioFormat::Mp4: {
            auto& f = as<TagLib::MP4::File>();
            if (f.hasMP4Tag()) pick(TagKind::Mp4, f.tag());
            break;
        }
        case AudioFormat::Aac:
            // There is no question to ask beforehand here; a null result means no tag and is
            // dropped by pick.
            pick(TagKind::Id3v2, as<AdtsFile>().id3v2_tag());
            break;
    }
    return out;
}

// Sets `length` once, from open(). Two formats yield a Duration directly and leave `ms` at 0; the
// others go through TagLib's milliseconds and the conversion at the end.
void TagFile::Impl::measure() {
    int ms = 0;
    switch (format) {
        case AudioFormat::Mpeg: {
            // TagLib's own MPEG properties search backwards from the end for
            // the last frame, which takes seconds over a long damaged tail,
            // and assume one bitrate for a whole VBR stream without a Xing
            // header: the length comes from the stream's own headers or frames.
            auto& f = as<TagLib::MPEG::File>();
            // The recorded length is the cheap way and is tried first. Only when the headers hold
            // none are the frames walked.
            if (auto recorded = mpeg_header_length(*stream, first_frame)) {
                length = *recorded;
                break;
            }
            // An ID3v1 tag takes up the last 128 bytes and is not audio, so the walk stops before
            // it: with a file of 5,000,000 bytes it ends at 4,999,872.
            int64_t end = f.length();
            if (f.hasID3v1Tag()) end -= 128;
            length = mpeg_length_by_frames(*stream, first_frame, end);
            break;
        }
        case AudioFormat::Flac:
            if (const auto* p = as<TagLib::FLAC::File>().audioProperties()) ms = p->lengthInMilliseconds();
            break;
        case AudioFormat::OggVorbis:
            if (const auto* p = as<TagLib::Ogg::Vorbis::File>().audioProperties()) ms = p->lengthInMilliseconds();
            break;
        case AudioFormat::OggOpus:
            if (const auto* p = as<TagLib::Ogg::Opus::File>().audioProperties()) ms = p->lengthInMilliseconds();
            break;
        case AudioFormat::Wav:
            if (const auto* p = as<TagLib::RIFF::WAV::File>().audioProperties()) ms = p->lengthInMilliseconds();
            break;
        case AudioFormat::Mp4:
            if (const auto* p = as<TagLib::MP4::File>().audioProperties()) ms = p->lengthInMilliseconds();
            break;
        case AudioFormat::Aac:
            length = as<AdtsFile>().audio_length();
            break;
    }
    // The test does two jobs. It keeps a `length` already set above from being overwritten with 0,
    // and it keeps a negative count from turning into a huge one in the unsigned cast.
    if (ms > 0) length = Duration::from_millis(static_cast<uint64_t>(ms));
}

// Expects the extension in lower case and without its dot, as lower_extension returns it; "MP3" or
// ".mp3" gives none.
std::optional<AudioFormat> format_for_extension(std::string_view ext) noexcept {
    if (ext == "mp3") return AudioFormat::Mpeg;
    if (ext == "flac") return AudioFormat::Flac;
    if (ext == "ogg") return AudioFormat::OggVorbis;
    if (ext == "opus") return AudioFormat::OggOpus;
    if (ext == "wav") return AudioFormat::Wav;
    if (ext == "m4a") return AudioFormat::Mp4;
    if (ext == "aac") return AudioFormat::Aac;
    return std::nullopt;
}

// The extension without its dot, in lower case: "Song.MP3" gives "mp3". None when there is no dot
// that starts an extension, or when the bytes after it are not valid UTF-8.
std::optional<std::string> lower_extension(const std::filesystem::path& file) {
    const std::string name = name_bytes(file);
    const auto dot = extension_dot(name);
    if (!dot) return std::nullopt;
    // A view into `name`, so `name` must stay alive and unchanged until the end. Validity is
    // tested on this part alone, and bad bytes in the stem do no harm.
    const std::string_view ext = std::string_view(name).substr(*dot + 1);
    if (!is_valid_utf8(ext)) return std::nullopt;
    bool ascii = true;
    for (char c : ext) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    // Text beyond ASCII needs real Unicode case rules. Plain ASCII is folded by hand below, which
    // does not depend on the locale.
    if (!ascii) return to_lower(ext);
    std::string out(ext);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::optional<std::string> file_name_text(const std::filesystem::path& file) { return name_text(file); }

// Needs the whole name to be valid Unicode, where lower_extension needs the extension alone. Just
// the last extension is cut: "song.live.mp3" gives "song.live", and ".mp3" stays as it is.
std::optional<std::string> file_stem_text(const std::filesystem::path& file) {
    auto name = name_text(file);
    if (!name) return std::nullopt;
    if (const auto dot = extension_dot(*name)) name->resize(*dot);
    return name;
}

TagFile::TagFile(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
TagFile::TagFile(TagFile&&) noexcept = default;
TagFile& TagFile::operator=(TagFile&&) noexcept = default;
// The moves and the destructor are defined here and not in the header because destroying an Impl
// needs its full definition. A moved-from TagFile has no Impl, so it can be assigned to or
// destroyed but not asked anything.
TagFile::~TagFile() = default;

std::expected<TagFile, std::string> TagFile::open(const std::filesystem::path& path, Mode mode,
                                                  std::optional<AudioFormat> as) {
    auto ext = lower_extension(path);
    // A format given by the caller wins over the extension; without either the file is refused
    // before it is touched.
    const auto format = as ? as : ext ? format_for_extension(*ext) : std::nullopt;
    if (!format) return std::unexpected(std::string("unsupported extension"));
    // Messages then name the format the file was tried as. It also makes sure `ext` holds a value,
    // which the `*ext` uses below rely on when the path has no extension.
    if (as) ext = std::string(extension_of(*as));
    const bool read_only = mode == Mode::Read;
    if (!read_only) {
        std::error_code ec;
        // Asked before write_open_error, so that a directory or a pipe is never opened for
        // writing.
        if (!std::filesystem::is_regular_file(path, ec)) return std::unexpected(std::string("not a regular file"));
        // Gives the system's own reason, such as a denied permission, where the isOpen() test
        // further down can say no more than that it failed.
        if (auto err = write_open_error(path)) return std::unexpected(*err);
    }

    auto impl = std::make_unique<Impl>();
    impl->format = *format;
    if (read_only) {
        // The stream checks that it opened a regular file, without asking
        // the system about the path once more; a failure says which it was.
        impl->stream = std::make_unique<ReadOnlyFileStream>(path);
        // These questions are asked after a failed open alone, so the usual case costs nothing
        // extra. A path that does not exist falls through to "cannot open file".
        std::error_code ec;
        if (!impl->stream->isOpen() && std::filesystem::exists(path, ec) && !std::filesystem::is_regular_file(path, ec))
            return std::unexpected(std::string("not a regular file"));
    } else {
        auto writable = std::make_unique<WriteFileStream>(path);
        // Taken before the move, since afterwards the object is reachable only as a
        // TagLib::IOStream.
        impl->writer = writable.get();
        impl->stream = std::move(writable);
    }
    if (!impl->stream->isOpen()) return std::unexpected(std::string("cannot open file"));
    // Borrowed by the TagLib file objects, which do not take ownership of a stream passed in; Impl
    // keeps it alive for them.
    TagLib::IOStream* s = impl->stream.get();
    // Files TagLib cannot parse safely or quickly never reach it.
    if (auto checked = check_before_parse(*s, *format); !checked)
        return std::unexpected("not a valid ." + *ext + " file (" + checked.error() + ")");
    auto* frames = TagLib::ID3v2::FrameFactory::instance();
    constexpr auto style = TagLib::AudioProperties::Average;
    switch (*format) {
        // MPEG properties are measured by Impl::measure.
        case AudioFormat::Mpeg: impl->file = std::make_unique<TagLib::MPEG::File>(s, frames, false, style); break;
        case AudioFormat::Flac: impl->file = std::make_unique<TagLib::FLAC::File>(s, frames, true, style); break;
        case AudioFormat::OggVorbis: impl->file = std::make_unique<TagLib::Ogg::Vorbis::File>(s, true, style); break;
        case AudioFormat::OggOpus: impl->file = std::make_unique<TagLib::Ogg::Opus::File>(s, true, style); break;
        case AudioFormat::Wav: impl->file = std::make_unique<TagLib::RIFF::WAV::File>(s, true, style); break;
        case AudioFormat::Mp4: impl->file = std::make_unique<TagLib::MP4::File>(s, true, style); break;
        case AudioFormat::Aac: impl->file = std::make_unique<AdtsFile>(s); break;
    }
    if (!impl->file->isValid()) return std::unexpected("not a valid ." + *ext + " file");
    // TagLib accepts any bytes as a WAV file; without a format chunk it is not.
    if (*format == AudioFormat::Wav) {
        const auto* props = impl->as<TagLib::RIFF::WAV::File>().audioProperties();
        if (props == nullptr || props->sampleRate() <= 0 || props->channels() <= 0)
            return std::unexpected("not a valid ." + *ext + " file");
    }
    // TagLib accepts any bytes as MPEG; without one audio frame it is not.
    if (*format == AudioFormat::Mpeg) {
        // Kept because measure() starts from this place, so it has to be known before measure() is
        // called. A negative offset means no frame was found.
        impl->first_frame = impl->as<TagLib::MPEG::File>().firstFrameOffset();
        if (impl->first_frame < 0) return std::unexpected("not a valid ." + *ext + " file");
    }
    impl->choose_tag();
    impl->measure();
    return TagFile(std::move(impl));
}

AudioFormat TagFile::format() const noexcept { return impl_->format; }
// The kind in use, which differs from the chosen one after use_tag has switched to another. Empty
// when the file has no tag, and after close().
std::optional<TagKind> TagFile::tag_kind() const noexcept { return impl_->kind; }
Duration TagFile::duration() const noexcept { return impl_->length; }

// Title, artist and album of the tag in use, in the order TagFields declares them. The helpers
// return none for a missing entry and an empty string for an empty one; without a tag all three
// are none.
TagFields TagFile::fields() const {
    TagFields out;
    if (!impl_->kind) return out;
    TagLib::Tag* t = impl_->tag;
    switch (*impl_->kind) {
        case TagKind::Id3v2: {
            const auto& tag = static_cast<const TagLib::ID3v2::Tag&>(*t);
            out = {id3v2_text(tag, "TIT2"), id3v2_text(tag, "TPE1"), id3v2_text(tag, "TALB")};
            break;
        }
        case TagKind::Xiph: {
            const auto& tag = static_cast<const TagLib::Ogg::XiphComment&>(*t);
            out = {xiph_text(tag, "TITLE"), xiph_text(tag, "ARTIST"), xiph_text(tag, "ALBUM")};
            break;
        }
        case TagKind::Mp4: {
            const auto& tag = static_cast<const TagLib::MP4::Tag&>(*t);
            out = {mp4_text(tag, "\xC2\xA9nam"), mp4_text(tag, "\xC2\xA9" "ART"), mp4_text(tag, "\xC2\xA9" "alb")};
            break;
        }
        case TagKind::Ape: {
            const auto& tag = static_cast<const TagLib::APE::Tag&>(*t);
            out = {ape_text(tag, "TITLE"), ape_text(tag, "ARTIST"), ape_text(tag, "ALBUM")};
            break;
        }
        case TagKind::Id3v1:
            out = {id3v1_text(t->title()), id3v1_text(t->artist()), id3v1_text(t->album())};
            break;
        case TagKind::RiffInfo: {
            const auto& tag = static_cast<const TagLib::RIFF::Info::Tag&>(*t);
            out = {info_text(tag, "INAM"), info_text(tag, "IART"), info_text(tag, "IPRD")};
            break;
        }
    }
    return out;
}

namespace {

// "-6.48 dB", "+1.5", "0.988"; none for anything else.
std::optional<double> parse_decimal(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '+')) text.remove_prefix(1);
    // from_chars ignores the locale, so the decimal point is always ".". It does not accept a
    // leading "+", which is why that is stripped above, and it stops at the first character that
    // does not fit: "-6.48 dB" gives -6.48.
    double v = 0.0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars also reads "inf" and "nan" as numbers, so the finite test is needed to keep them
    // out of the gain arithmetic.
    if (ec != std::errc{} || end == text.data() || !std::isfinite(v)) return std::nullopt;
    return v;
}

// Changes a to z alone, so the bytes of multi-byte UTF-8 characters pass through untouched. Keys
// become comparable this way: "replaygain_track_gain" matches its upper-case form.
std::string upper_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

}  // namespace

// Works in two steps: gather text entries from the tags of the file's format, then look up the
// known names among them. It goes by `format` and not by the tag in use, so use_tag does not
// change the result.
Loudness TagFile::loudness() const {
    // Every text entry that could hold a loudness value, keyed in upper case.
    std::vector<std::pair<std::string, std::string>> entries;
    auto add = [&](const TagLib::String& key, const TagLib::String& value) {
        entries.emplace_back(upper_ascii(from_taglib(key)), from_taglib(value));
    };
    // In TagLib the field list of a TXXX frame starts with the description and the values follow,
    // so index 1 is the first value and fewer than two fields means there is none.
    auto add_id3v2 = [&](const TagLib::ID3v2::Tag* tag) {
        if (tag == nullptr) return;
        for (const TagLib::ID3v2::Frame* f : tag->frameList("TXXX")) {
            const auto* t = dynamic_cast<const TagLib::ID3v2::UserTextIdentificationFrame*>(f);
            if (t != nullptr && t->fieldList().size() >= 2) add(t->description(), t->fieldList()[1]);
        }
    };
    auto add_ape = [&](const TagLib::APE::Tag* tag) {
        if (tag == nullptr) return;
        for (const auto& [key, item] : tag->itemListMap()) add(key, item.toString());
    };
    auto add_xiph = [&](const TagLib::Ogg::XiphComment* tag) {
        if (tag == nullptr) return;
        for (const auto& [key, values] : tag->fieldListMap())
            if (!values.isEmpty()) add(key, values.front());
    };
    const TagFile::Impl& i = *impl_;
    switch (i.format) {
        case AudioFormat::Mpeg: {
            auto& f = i.as<TagLib::MPEG::File>();
            // The order of these calls is the order of preference, since find() below takes the
            // first usable entry: a gain in the ID3v2 tag wins over one in the APE tag.
            if (f.hasID3v2Tag()) add_id3v2(f.ID3v2Tag());
            if (f.hasAPETag()) add_ape(f.APETag());
            break;
        }
        case AudioFormat::Flac: {
            auto& f = i.as<TagLib::FLAC::File>();
            if (f.hasXiphComment()) add_xiph(f.xiphComment());
            if (f.hasID3v2Tag()) add_id3v2(f.ID3v2Tag());
            break;
        }
        case AudioFormat::OggVorbis: add_xiph(i.as<TagLib::Ogg::Vorbis::File>().tag()); break;
        case AudioFormat::OggOpus: add_xiph(i.as<TagLib::Ogg::Opus::File>().tag()); break;
        case AudioFormat::Wav: {
            auto& f = i.as<TagLib::RIFF::WAV::File>();
            if (f.hasID3v2Tag()) add_id3v2(f.ID3v2Tag());
            break;
        }
        case AudioFormat::Mp4: {
            auto& f = i.as<TagLib::MP4::File>();
            if (!f.hasMP4Tag()) break;
            // Freeform items carry this prefix before their own name. It is cut off below, which
            // leaves the same bare names as in the other tag kinds.
            static const TagLib::String kFreeform("----:com.apple.iTunes:");
            for (const auto& [key, item] : f.tag()->itemMap()) {
                const TagLib::StringList values = item.toStringList();
                if (key.startsWith(kFreeform) && !values.isEmpty())
                    add(key.substr(kFreeform.size()), values.front());
            }
            break;
        }
        case AudioFormat::Aac: add_id3v2(i.as<AdtsFile>().id3v2_tag()); break;
    }
    // An entry whose text is no number is passed over and the search goes on, so a broken value in
    // one tag does not hide a good one in the next.
    auto find = [&](std::string_view key) -> std::optional<double> {
        for (const auto& [k, v] : entries)
            if (k == key)
                if (auto d = parse_decimal(v)) return d;
        return std::nullopt;
    };
    Loudness out{find("REPLAYGAIN_TRACK_GAIN"), find("REPLAYGAIN_TRACK_PEAK"), find("REPLAYGAIN_ALBUM_GAIN"),
                 find("REPLAYGAIN_ALBUM_PEAK")};
    // R128 gains are whole numbers of 1/256 dB towards -23 LUFS.
    auto r128 = [&](std::string_view key) -> std::optional<double> {
        // Values with a fraction or outside the 16-bit range cannot be such a gain and count as
        // absent. ReplayGain aims at -18 LUFS, 5 dB above the R128 level, hence the 5 added: -1280
        // gives -5 + 5 = 0 dB, and 256 gives 6 dB.
        auto v = find(key);
        if (!v || *v != std::floor(*v) || std::fabs(*v) > 32768.0) return std::nullopt;
        return *v / 256.0 + 5.0;
    };
    // Used to fill gaps, track and album each on its own; a ReplayGain value that was read is
    // never replaced.
    if (!out.track_gain) out.track_gain = r128("R128_TRACK_GAIN");
    if (!out.album_gain) out.album_gain = r128("R128_ALBUM_GAIN");
    // A peak of zero or below says nothing about the audio and is turned into none.
    for (std::optional<double>* peak : {&out.track_peak, &out.album_peak})
        if (*peak && !(**peak > 0.0)) peak->reset();
    return out;
}

// Copies of the pictures in the tag in use, in the order TagLib lists them. Empty for the kinds at
// the end of the switch, which are not searched for pictures.
std::vector<PictureBytes> TagFile::pictures() const {
    std::vector<PictureBytes> out;
    if (!impl_->kind) return out;
    TagLib::Tag* t = impl_->tag;
    switch (*impl_->kind) {
        case TagKind::Id3v2: {
            const auto& map = static_cast<const TagLib::ID3v2::Tag&>(*t).frameListMap();
            const auto it = map.find("APIC");
            if (it == map.end()) break;
            for (const auto* frame : it->second)
                if (const auto* pic = dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame*>(frame))
                    out.push_back(to_bytes(pic->picture()));
            break;
        }
        case TagKind::Xiph: {
            // FLAC keeps its pictures in metadata blocks beside the comment.
            if (impl_->format == AudioFormat::Flac)
                for (const auto* pic : impl_->as<TagLib::FLAC::File>().pictureList()) out.push_back(to_bytes(pic->data()));
            // Pictures can also be embedded in the comment itself. For FLAC these come after the
            // ones from the metadata blocks; for the Ogg formats they are the only source.
            for (const auto* pic : static_cast<TagLib::Ogg::XiphComment&>(*t).pictureList())
                out.push_back(to_bytes(pic->data()));
            break;
        }
        case TagKind::Mp4: {
            const auto& tag = static_cast<const TagLib::MP4::Tag&>(*t);
            if (!tag.contains("covr")) break;
            for (const auto& art : tag.item("covr").toCoverArtList()) out.push_back(to_bytes(art.data()));
            break;
        }
        case TagKind::Ape:
        case TagKind::Id3v1:
        case TagKind::RiffInfo:
            break;
    }
    return out;
}

// Gives a file without tags the primary kind for its format, so the setters have something to work
// on. Does nothing when a tag was chosen already, whichever one is in use. The new tag is in
// memory until save().
void TagFile::create_primary_tag() {
    if (impl_->chosen_kind) return;
    Impl& d = *impl_;
    switch (d.format) {
        case AudioFormat::Mpeg:
            d.kind = TagKind::Id3v2;
            // `true` asks TagLib to create the tag when it is missing.
            d.tag = d.as<TagLib::MPEG::File>().ID3v2Tag(true);
            break;
        case AudioFormat::Flac:
            d.kind = TagKind::Xiph;
            d.tag = d.as<TagLib::FLAC::File>().xiphComment(true);
            break;
        case AudioFormat::OggVorbis:
        case AudioFormat::OggOpus:
            break;  // the comment header is always there
        case AudioFormat::Wav:
            // TagLib keeps an (empty) ID3v2 tag for every WAV file; saved when not empty.
            d.kind = TagKind::Id3v2;
            d.tag = d.as<TagLib::RIFF::WAV::File>().ID3v2Tag();
            break;
        case AudioFormat::Mp4:
            d.kind = TagKind::Mp4;
            d.tag = d.as<TagLib::MP4::File>().tag();
            break;
        case AudioFormat::Aac:
            d.kind = TagKind::Id3v2;
            d.tag = d.as<AdtsFile>().create_id3v2_tag();
            break;
    }
    // Makes the new tag the chosen one as well. Without this save() would take the file as having
    // no tag and write nothing, and use_tag could not come back to it.
    d.chosen_kind = d.kind;
    d.chosen_tag = d.tag;
}

// The kinds carried besides the chosen one, measured against `chosen_kind`, so the answer stays
// the same while use_tag has another tag in use.
std::vector<TagKind> TagFile::other_tag_kinds() const {
    std::vector<TagKind> out;
    for (const auto& [kind, tag] : impl_->carried_tags())
        if (kind != impl_->chosen_kind) out.push_back(kind);
    return out;
}

bool TagFile::use_tag(std::optional<TagKind> kind) {
    Impl& d = *impl_;
    // No kind means back to the chosen tag. It is answered from the stored pointer and not from
    // carried_tags, because a tag just made by create_primary_tag may not be reported as carried
    // before it is saved.
    if (!kind || kind == d.chosen_kind) {
        d.kind = d.chosen_kind;
        d.tag = d.chosen_tag;
        return true;
    }
    for (const auto& [k, tag] : d.carried_tags()) {
        if (k != *kind) continue;
        d.kind = k;
        d.tag = tag;
        return true;
    }
    // The file has no tag of that kind; the one in use stays in use.
    return false;
}

// Each kind has its own name for this entry; mind the blank in the APE key, which the Xiph one
// lacks. ID3v1 and INFO tags give none here and are refused by put_album_artist.
std::optional<std::string> TagFile::album_artist() const {
    if (!impl_->kind) return std::nullopt;
    TagLib::Tag* t = impl_->tag;
    switch (*impl_->kind) {
        case TagKind::Id3v2: return id3v2_text(static_cast<const TagLib::ID3v2::Tag&>(*t), "TPE2");
        case TagKind::Xiph: return xiph_text(static_cast<const TagLib::Ogg::XiphComment&>(*t), "ALBUMARTIST");
        case TagKind::Mp4: return mp4_text(static_cast<const TagLib::MP4::Tag&>(*t), "aART");
        case TagKind::Ape: return ape_text(static_cast<const TagLib::APE::Tag&>(*t), "ALBUM ARTIST");
        case TagKind::Id3v1:
        case TagKind::RiffInfo: break;
    }
    return std::nullopt;
}

// Replaces the entry, or removes it when `value` is none or empty. Returns whether the album
// artist reads differently afterwards, so setting the same text again gives false.
bool TagFile::put_album_artist(const std::optional<std::string>& value) {
    if (!impl_->kind) return false;
    const std::optional<std::string> before = album_artist();
    const bool keep = value && !value->empty();
    TagLib::Tag* t = impl_->tag;
    switch (*impl_->kind) {
        case TagKind::Id3v2: {
            auto& tag = static_cast<TagLib::ID3v2::Tag&>(*t);
            // addFrame appends, so the old frames have to go first or the tag would hold two and
            // readers would keep seeing the old one.
            tag.removeFrames("TPE2");
            if (!keep) break;
            // As TagLib's own setters make text frames: the encoding is
            // widened when the text needs it.
            auto frame = std::make_unique<TagLib::ID3v2::TextIdentificationFrame>(
                "TPE2", TagLib::ID3v2::FrameFactory::instance()->defaultTextEncoding());
            frame->setText(to_taglib(*value));
            // The tag takes ownership of the frame here; deleting it on our side as well would
            // free it twice.
            tag.addFrame(frame.release());
            break;
        }
        case TagKind::Xiph: {
            auto& tag = static_cast<TagLib::Ogg::XiphComment&>(*t);
            tag.removeFields("ALBUMARTIST");
            if (keep) tag.addField("ALBUMARTIST", to_taglib(*value));
            break;
        }
        case TagKind::Mp4: {
            auto& tag = static_cast<TagLib::MP4::Tag&>(*t);
            tag.removeItem("aART");
            if (keep) tag.setItem("aART", TagLib::StringList(to_taglib(*value)));
            break;
        }
        case TagKind::Ape: {
            auto& tag = static_cast<TagLib::APE::Tag&>(*t);
            tag.removeItem("ALBUM ARTIST");
            // `true` replaces the values already there instead of adding to them.
            if (keep) tag.addValue("ALBUM ARTIST", to_taglib(*value), true);
            break;
        }
        case TagKind::Id3v1:
        case TagKind::RiffInfo: return false;
    }
    return album_artist() != before;
}

namespace {

// What an ID3v1 field can hold of `text`: 30 Latin-1 characters (any other
// character as "?"), without the blanks at either end that a reader strips.
// Set as it will be read back, so that the tag's values after a save are
// the ones set.
TagLib::String id3v1_fitted(const std::string& text) {
    const TagLib::String s = to_taglib(text);
    TagLib::String out;
    for (unsigned i = 0; i < s.size() && out.size() < 30; ++i) {
        const wchar_t c = s[i];
        if (c == 0) break;  // a reader stops there
        // Characters up to 0xFF are the Latin-1 ones, so "é" (0xE9) is kept and "Ж" (0x416)
        // becomes "?". The cast keeps the comparison right on platforms where wchar_t is signed.
        out += static_cast<unsigned>(c) > 0xFF ? L'?' : c;
    }
    // Stripped after the cut, because cutting at 30 characters can leave a blank at the end that
    // was in the middle of the text.
    return out.stripWhiteSpace();
}

}  // namespace

// Writes the fields that are given and leaves the others alone; put_fields is the one that clears
// them. Returns whether the tag changed, and false when there is no tag to write to.
bool TagFile::set_fields(const TagFields& f) {
    TagLib::Tag* t = impl_->tag;
    if (t == nullptr) return false;
    const bool v1 = impl_->kind == TagKind::Id3v1;
    auto text = [v1](const std::string& v) { return v1 ? id3v1_fitted(v) : to_taglib(v); };
    const TagFields before = fields();
    // fields() reads first values only. The full entries also show a change such as a second
    // artist being dropped when a single one is set, so both are compared before and after.
    const TagLib::PropertyMap before_entries = impl_->chosen_properties();
    if (f.title) t->setTitle(text(*f.title));
    if (f.artist) t->setArtist(text(*f.artist));
    if (f.album) t->setAlbum(text(*f.album));
    return !(impl_->chosen_properties() == before_entries) || !(fields() == before);
}

// Makes the tag match `f` completely: a field that is none in `f` is removed, where set_fields
// would keep it. The return value is worked out the same way.
bool TagFile::put_fields(const TagFields& f) {
    TagLib::Tag* t = impl_->tag;
    if (t == nullptr) return false;
    const TagFields before = fields();
    const TagLib::PropertyMap before_entries = impl_->chosen_properties();
    // Every kind's setter removes the field when given an empty text.
    const bool v1 = impl_->kind == TagKind::Id3v1;
    auto text = [v1](const std::optional<std::string>& v) {
        // An absent value becomes an empty text, which turns the setter calls below into removals.
        if (!v) return TagLib::String();
        return v1 ? id3v1_fitted(*v) : to_taglib(*v);
    };
    t->setTitle(text(f.title));
    t->setArtist(text(f.artist));
    t->setAlbum(text(f.album));
    return !(impl_->chosen_properties() == before_entries) || !(fields() == before);
}

std::expected<void, std::string> TagFile::save() {
    // Nothing to write is a success, even for a file opened for reading. The test is on the chosen
    // tag, so it does not depend on which one use_tag has in use.
    if (!impl_->chosen_kind) return {};
    TagLib::File& file = *impl_->file;
    if (file.readOnly()) return std::unexpected(std::string("file is open read-only"));
    bool ok = false;
    // MPEG and WAV get their own calls because their save() takes options on which tags to write
    // and strip and on the ID3v2 version; the rest use the plain one.
    switch (impl_->format) {
        case AudioFormat::Mpeg:
            // Every tag kind the file has is written back; none is stripped
            // and values are not copied between kinds.
            ok = impl_->as<TagLib::MPEG::File>().save(TagLib::MPEG::File::AllTags, TagLib::File::StripNone,
                                                      TagLib::ID3v2::v4, TagLib::File::DoNotDuplicate);
            break;
        case AudioFormat::Wav:
            // TagLib stores the ID3v2 tag in an "ID3 " chunk.
            ok = impl_->as<TagLib::RIFF::WAV::File>().save(TagLib::RIFF::WAV::File::AllTags, TagLib::File::StripNone,
                                                           TagLib::ID3v2::v4);
            break;
        default:
            ok = file.save();
            break;
    }
    // TagLib's result does not cover every failed write; the stream's does.
    if (impl_->writer != nullptr && impl_->writer->failure()) return std::unexpected(*impl_->writer->failure());
    if (!ok) return std::unexpected(std::string("could not write the tags"));
    return {};
}

// Ends work on the file and reports whether the writing stream closed well, which the destructor
// has no way to tell. A second call finds no file and succeeds. Afterwards format() and duration()
// still answer, while fields() comes back empty.
std::expected<void, std::string> TagFile::close() {
    if (!impl_->file) return {};
    // Destroys the tags along with the file, so the pointers to them are cleared right after, and
    // before the stream the file reads from goes away.
    impl_->file.reset();
    impl_->tag = nullptr;
    impl_->kind.reset();
    impl_->chosen_tag = nullptr;
    impl_->chosen_kind.reset();
    std::expected<void, std::string> result;
    // Has to come before stream.reset(), which deletes the object `writer` points to.
    if (impl_->writer != nullptr) result = impl_->writer->close();
    impl_->writer = nullptr;
    impl_->stream.reset();
    return result;
}

}  // namespace tolvaren
