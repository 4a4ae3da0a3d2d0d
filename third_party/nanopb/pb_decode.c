/* Decoding of the protocol-buffer wire format into messages described by
 * 0.4.7 descriptors, and release of their allocations (see pb_common.c for
 * why this runtime is our own).
 *
 * Input is never trusted: every length is checked against what the stream
 * still holds before anything is allocated or read, sizes that do not fit
 * the field give an error, and a message whose decoding fails has all of its
 * allocations released before pb_decode returns. */
#include "pb_decode.h"

#include <stdlib.h>
#include <string.h>

#include "pb_common.h"

/* The stream's state is the read pointer itself, so storing source + count is what moves a memory
   stream forward. No length is checked here, because pb_read compares count with bytes_left before
   calling. A null buf only advances the pointer, so skipping in memory copies nothing. */
static bool buf_read(pb_istream_t *stream, pb_byte_t *buf, size_t count) {
    const pb_byte_t *source = (const pb_byte_t *)stream->state;
    stream->state = (pb_byte_t *)(uintptr_t)(source + count);
    if (buf != NULL)
        memcpy(buf, source, count);
    return true;
}

/* The bytes are referenced, not copied, so the buffer must outlive the stream and any substream
   made from it. The cast drops const only to fit the state field; buf_read never writes through
   it. */
pb_istream_t pb_istream_from_buffer(const pb_byte_t *buf, size_t msglen) {
    pb_istream_t stream;
    stream.callback = &buf_read;
    stream.state = (void *)(uintptr_t)buf;
    stream.bytes_left = msglen;
    stream.errmsg = NULL;
    return stream;
}

/* The decoders below all draw their bytes through this function, which makes it the one place
   where bytes_left limits a read. A null buf asks for the bytes to be skipped. */
bool pb_read(pb_istream_t *stream, pb_byte_t *buf, size_t count) {
    /* Empty strings and empty skips succeed even at the end of the stream, without calling the
       callback. */
    if (count == 0)
        return true;
    if (stream->bytes_left < count)
        PB_RETURN_ERROR(stream, "end-of-stream");

    /* Only buf_read is known to accept a null buffer, so any other callback is always given real
       memory. */
    if (buf == NULL && stream->callback != &buf_read) {
        /* Skipping through a custom stream: read into a scratch buffer. */
        pb_byte_t scratch[16];
        /* For a skip of 40 bytes the loop reads 16 and 16, and the last call reads the remaining
           8. These inner calls pass a non-null buffer, so they do not enter this branch again, and
           they do the bytes_left accounting themselves. */
        while (count > sizeof(scratch)) {
            if (!pb_read(stream, scratch, sizeof(scratch)))
                return false;
            count -= sizeof(scratch);
        }
        return pb_read(stream, scratch, count);
    }

    if (stream->callback == NULL || !stream->callback(stream, buf, count))
        PB_RETURN_ERROR(stream, "io error");
    /* Charged only after the callback has succeeded, so a failed read leaves the count as it was. */
    stream->bytes_left -= count;
    return true;
}

static bool read_byte(pb_istream_t *stream, pb_byte_t *byte) {
    return pb_read(stream, byte, 1);
}

/* Reads a varint of at most 10 bytes. With eof given, an empty stream sets it
 * instead of raising an error. */
static bool decode_varint64(pb_istream_t *stream, uint64_t *dest, bool *eof) {
    /* Groups of seven bits arrive lowest first. The bytes 0xAC 0x02 give 0x2C, then 2 << 7, which
       is 44 + 256 = 300. */
    uint64_t result = 0;
    unsigned shift = 0;
    pb_byte_t byte;

    /* The end of the stream is accepted only before the first byte. A varint cut off after that
       fails in read_byte with eof still false, so callers can tell a clean end from truncated
       data. */
    if (eof != NULL) {
        *eof = false;
        if (stream->bytes_left == 0) {
            *eof = true;
            return false;
        }
    }

    for (;;) {
        if (!read_byte(stream, &byte))
            return false;
        /* At shift 63 this is the tenth byte and only one bit of the result is left, so the byte
           must be 0 or 1. The mask also covers the continuation bit, which rules out an eleventh
           byte. */
        if (shift == 63 && (byte & 0xFE) != 0)
            PB_RETURN_ERROR(stream, "varint overflow");
        result |= (uint64_t)(byte & 0x7F) << shift;
        if (!(byte & 0x80))
            break;
        shift += 7;
        if (shift > 63)
            PB_RETURN_ERROR(stream, "varint overflow");
    }
    *dest = result;
    return true;
}

bool pb_decode_varint(pb_istream_t *stream, uint64_t *dest) {
    return decode_varint64(stream, dest, NULL);
}

/* The upper half must be all zeros or all ones, so -1 sent as 0xFFFFFFFFFFFFFFFF becomes
   0xFFFFFFFF. Length prefixes are read this way too and can therefore come out very large; each
   caller has to compare them with bytes_left or leave that to pb_read. */
bool pb_decode_varint32(pb_istream_t *stream, uint32_t *dest) {
    uint64_t value;
    if (!decode_varint64(stream, &value, NULL))
        return false;
    /* A negative 32-bit number is sent sign-extended to 64 bits. */
    if ((value >> 32) != 0 && (value >> 32) != 0xFFFFFFFFu)
        PB_RETURN_ERROR(stream, "varint overflow");
    *dest = (uint32_t)value;
    return true;
}

/* A false result has two meanings, and eof separates them: true for a normal end, false for an
   error. The low three bits are the wire type and the rest is the field number, so 0x12 (18) gives
   tag 2 with wire type 2. */
bool pb_decode_tag(pb_istream_t *stream, pb_wire_type_t *wire_type, uint32_t *tag, bool *eof) {
    uint64_t value;
    *eof = false;
    *wire_type = (pb_wire_type_t)0;
    *tag = 0;

    if (!decode_varint64(stream, &value, eof))
        return false;
    if (value == 0) {
        /* A zero tag ends a null-terminated message. */
        *eof = true;
        return false;
    }
    /* Field numbers have at most 29 bits. The check also guarantees that the narrowing to uint32_t
       loses nothing. */
    if ((value >> 3) > 0x1FFFFFFFu)
        PB_RETURN_ERROR(stream, "invalid field number");
    *tag = (uint32_t)(value >> 3);
    *wire_type = (pb_wire_type_t)(value & 7);
    return true;
}

/* Call this after the tag has been read; it consumes just the value that follows. Wire types
   without a case, such as the group markers, are an error because their extent is not known here. */
bool pb_skip_field(pb_istream_t *stream, pb_wire_type_t wire_type) {
    switch (wire_type) {
        case PB_WT_VARINT: {
            uint64_t ignored;
            return pb_decode_varint(stream, &ignored);
        }
        case PB_WT_64BIT:
            return pb_read(stream, NULL, 8);
        case PB_WT_STRING: {
            uint32_t length;
            if (!pb_decode_varint32(stream, &length))
                return false;
            /* A length beyond the end of the stream is refused by pb_read, so it needs no check of
               its own. */
            return pb_read(stream, NULL, length);
        }
        case PB_WT_32BIT:
            return pb_read(stream, NULL, 4);
        default:
            PB_RETURN_ERROR(stream, "invalid wire_type");
    }
}

/* Any non-zero varint counts as true, so a received 2 is stored as a proper bool and not as a raw
   2. */
bool pb_decode_bool(pb_istream_t *stream, bool *dest) {
    uint64_t value;
    if (!pb_decode_varint(stream, &value))
        return false;
    *dest = (value != 0);
    return true;
}

/* Undoes zigzag coding, where 0, 1, 2, 3 stand for 0, -1, 1, -2. For 3, the shift gives 1 and the
   low bit gives a mask of all ones, and 1 ^ -1 is -2. */
bool pb_decode_svarint(pb_istream_t *stream, int64_t *dest) {
    uint64_t value;
    if (!pb_decode_varint(stream, &value))
        return false;
    *dest = (int64_t)(value >> 1) ^ -(int64_t)(value & 1);
    return true;
}

/* The value is built with shifts, so the little-endian wire order is read correctly on any host.
   It is copied out with memcpy because dest may be an integer or a float of the same size. */
bool pb_decode_fixed32(pb_istream_t *stream, void *dest) {
    pb_byte_t bytes[4];
    uint32_t value;
    if (!pb_read(stream, bytes, 4))
        return false;
    value = (uint32_t)bytes[0] | ((uint32_t)bytes[1] << 8) | ((uint32_t)bytes[2] << 16) | ((uint32_t)bytes[3] << 24);
    memcpy(dest, &value, 4);
    return true;
}

bool pb_decode_fixed64(pb_istream_t *stream, void *dest) {
    pb_byte_t bytes[8];
    uint64_t value = 0;
    int i;
    if (!pb_read(stream, bytes, 8))
        return false;
    /* Starts from the last byte, so bytes[0] ends up in the lowest position whatever the host's
       byte order. */
    for (i = 7; i >= 0; i--)
        value = (value << 8) | bytes[i];
    memcpy(dest, &value, 8);
    return true;
}

/* Splits off a length-prefixed part. With 20 bytes left after the prefix and a size of 5, the
   substream gets 5 and the parent is cut to 15 at once. The parent's state still points at the
   start of the part, so it must not be read until pb_close_string_substream has been called. */
bool pb_make_string_substream(pb_istream_t *stream, pb_istream_t *substream) {
    uint32_t size;
    if (!pb_decode_varint32(stream, &size))
        return false;
    *substream = *stream;
    if (substream->bytes_left < size)
        PB_RETURN_ERROR(stream, "parent stream too short");
    substream->bytes_left = size;
    stream->bytes_left -= size;
    return true;
}

bool pb_close_string_substream(pb_istream_t *stream, pb_istream_t *substream) {
    /* Whatever the decoder left unread is skipped, so the parent resumes exactly behind the part
       even when decoding stopped early. */
    if (substream->bytes_left) {
        if (!pb_read(substream, NULL, substream->bytes_left)) {
            PB_SET_ERROR(stream, substream->errmsg);
            return false;
        }
    }
    /* Only the substream's state moved while the part was read, so the position is copied back
       here. The parent's bytes_left stays untouched because it was already reduced when the
       substream was made. */
    stream->state = substream->state;
    /* The message is passed on but the result is still true: it reports only that the parent was
       repositioned. Callers keep the decoding status separately. */
    if (substream->errmsg)
        PB_SET_ERROR(stream, substream->errmsg);
    return true;
}

/* ---- message initialisation ------------------------------------------ */

static bool decode_inner(pb_istream_t *stream, const pb_msgdesc_t *fields, void *dest, unsigned int flags);

/* Declared ahead because set_to_defaults feeds the descriptor's default stream through the same
   field code as received data. */
static bool decode_field(pb_istream_t *stream, pb_wire_type_t wire_type, pb_field_iter_t *field);

/* Sets every field of the message to its empty or default state: counts and
 * presence flags cleared, allocated fields null, defaults from the
 * descriptor's default stream written into plain fields. Callbacks are left
 * as the caller set them. */
static bool set_to_defaults(const pb_msgdesc_t *fields, void *dest) {
    pb_field_iter_t iter;

    /* A message type without fields has nothing to set, which counts as success. */
    if (!pb_field_iter_begin(&iter, fields, dest))
        return true;

    do {
        pb_type_t type = iter.type;
        /* In a do-while loop, continue jumps to the condition, so the iterator still advances to
           the next field. */
        if (PB_LTYPE(type) == PB_LTYPE_EXTENSION)
            continue;
        if (PB_ATYPE(type) == PB_ATYPE_STATIC) {
            if (PB_HTYPE(type) == PB_HTYPE_ONEOF) {
                /* For a oneof, pSize holds the tag of the member in use, and zero means none. The
                   member storage keeps its old bytes until decode_field prepares it. */
                memset(iter.pSize, 0, sizeof(pb_size_t));
                continue; /* the member is set up when it arrives */
            }
            if (PB_HTYPE(type) == PB_HTYPE_REPEATED) {
                if (iter.pSize != NULL)
                    memset(iter.pSize, 0, sizeof(pb_size_t));
                memset(iter.pField, 0, (size_t)iter.data_size * iter.array_size);
                continue;
            }
            if (PB_HTYPE(type) == PB_HTYPE_OPTIONAL && iter.pSize != NULL)
                memset(iter.pSize, 0, sizeof(bool));
            if (PB_LTYPE_IS_SUBMSG(type)) {
                /* A nested message has a descriptor of its own, with its own default stream, so it
                   is set up by recursion and not by zeroing. */
                if (iter.submsg_desc == NULL || !set_to_defaults(iter.submsg_desc, iter.pField))
                    return false;
            } else {
                memset(iter.pField, 0, iter.data_size);
            }
        } else if (PB_ATYPE(type) == PB_ATYPE_POINTER) {
            /* The old pointer is overwritten without being read, which allows dest to be
               uninitialised memory. A message that still holds allocations must go through
               pb_release first, or they are lost. */
            memset(iter.pField, 0, sizeof(void *));
            /* For a repeated field this is the item count, for a oneof the active tag; both are of
               type pb_size_t. An optional field's presence flag is a bool, so it must not be
               cleared with this size. */
            if (iter.pSize != NULL && (PB_HTYPE(type) == PB_HTYPE_REPEATED || PB_HTYPE(type) == PB_HTYPE_ONEOF))
                memset(iter.pSize, 0, sizeof(pb_size_t));
        }
    } while (pb_field_iter_next(&iter));

    if (fields->default_value != NULL) {
        /* The defaults come as a zero-terminated encoded message. */
        pb_istream_t defaults = pb_istream_from_buffer(fields->default_value, (size_t)-1);
        pb_wire_type_t wire_type;
        uint32_t tag;
        bool eof;
        (void)pb_field_iter_begin(&iter, fields, dest);
        while (pb_decode_tag(&defaults, &wire_type, &tag, &eof)) {
            /* Defaults are written only into plain static fields. Allocated fields stay null, and
               repeated fields and oneofs stay empty, so their entries are skipped. */
            if (!pb_field_iter_find(&iter, tag) || PB_ATYPE(iter.type) != PB_ATYPE_STATIC ||
                PB_HTYPE(iter.type) == PB_HTYPE_REPEATED || PB_HTYPE(iter.type) == PB_HTYPE_ONEOF) {
                if (!pb_skip_field(&defaults, wire_type))
                    return false;
                continue;
            }
            if (!decode_field(&defaults, wire_type, &iter))
                return false;
            /* A default is not a value that was received. */
            if (PB_HTYPE(iter.type) == PB_HTYPE_OPTIONAL && iter.pSize != NULL)
                memset(iter.pSize, 0, sizeof(bool));
        }
        /* The loop also ends on a malformed tag. Only the terminating zero tag sets eof, so
           anything else is reported as a failure. */
        if (!eof)
            return false;
    }
    return true;
}

/* ---- values ------------------------------------------------------------ */

static bool store_signed(pb_istream_t *stream, void *dest, pb_size_t data_size, int64_t value) {
    /* Each case narrows the value and compares it with the original. 300 in a one-byte field
       becomes 44, which differs, so break leads to the error below and dest is not written. */
    switch (data_size) {
        case 1: { int8_t v = (int8_t)value; if (v != value) break; memcpy(dest, &v, 1); return true; }
        case 2: { int16_t v = (int16_t)value; if (v != value) break; memcpy(dest, &v, 2); return true; }
        case 4: { int32_t v = (int32_t)value; if (v != value) break; memcpy(dest, &v, 4); return true; }
        case 8: memcpy(dest, &value, 8); return true;
        default: PB_RETURN_ERROR(stream, "invalid data_size");
    }
    PB_RETURN_ERROR(stream, "integer too large");
}

/* Uses the same narrow-and-compare check, so 4294967296 for a four-byte field is refused and not
   wrapped to 0. */
static bool store_unsigned(pb_istream_t *stream, void *dest, pb_size_t data_size, uint64_t value) {
    switch (data_size) {
        case 1: { uint8_t v = (uint8_t)value; if (v != value) break; memcpy(dest, &v, 1); return true; }
        case 2: { uint16_t v = (uint16_t)value; if (v != value) break; memcpy(dest, &v, 2); return true; }
        case 4: { uint32_t v = (uint32_t)value; if (v != value) break; memcpy(dest, &v, 4); return true; }
        case 8: memcpy(dest, &value, 8); return true;
        default: PB_RETURN_ERROR(stream, "invalid data_size");
    }
    PB_RETURN_ERROR(stream, "integer too large");
}

/* Gives *slot a block of size bytes (reusing what it holds). */
static bool allocate(pb_istream_t *stream, void **slot, size_t size) {
    void *block;
    /* realloc with size zero may free the block and return null, which would look like a failed
       allocation. */
    if (size == 0)
        size = 1;
    /* When realloc fails the old block stays valid and *slot still points to it, so a later
       release can free it. */
    block = realloc(*slot, size);
    if (block == NULL)
        PB_RETURN_ERROR(stream, "realloc failed");
    *slot = block;
    return true;
}

/* Decodes one value of the field's type into the item at dest. For allocated
 * strings and bytes, dest is the slot that receives the item's pointer. */
static bool decode_value(pb_istream_t *stream, pb_wire_type_t wire_type, const pb_field_iter_t *field, void *dest) {
    pb_type_t type = field->type;

    /* The wire type comes from the sender and the field type from the descriptor, so each case
       compares the two before it reads a value. */
    switch (PB_LTYPE(type)) {
        case PB_LTYPE_BOOL: {
            bool value;
            if (wire_type != PB_WT_VARINT)
                PB_RETURN_ERROR(stream, "wrong wire type");
            if (!pb_decode_bool(stream, &value))
                return false;
            memcpy(dest, &value, sizeof(bool));
            return true;
        }
        case PB_LTYPE_VARINT: {
            uint64_t value;
            if (wire_type != PB_WT_VARINT)
                PB_RETURN_ERROR(stream, "wrong wire type");
            if (!pb_decode_varint(stream, &value))
                return false;
            /* A negative int32 arrives sign-extended to 64 bits. The cast turns 0xFFFFFFFFFFFFFFFF
               back into -1, which then passes the range check for a smaller field. */
            return store_signed(stream, dest, field->data_size, (int64_t)value);
        }
        case PB_LTYPE_UVARINT: {
            uint64_t value;
            if (wire_type != PB_WT_VARINT)
                PB_RETURN_ERROR(stream, "wrong wire type");
            if (!pb_decode_varint(stream, &value))
                return false;
            return store_unsigned(stream, dest, field->data_size, value);
        }
        case PB_LTYPE_SVARINT: {
            int64_t value;
            if (wire_type != PB_WT_VARINT)
                PB_RETURN_ERROR(stream, "wrong wire type");
            if (!pb_decode_svarint(stream, &value))
                return false;
            return store_signed(stream, dest, field->data_size, value);
        }
        case PB_LTYPE_FIXED32:
            if (wire_type != PB_WT_32BIT)
                PB_RETURN_ERROR(stream, "wrong wire type");
            if (field->data_size != 4)
                PB_RETURN_ERROR(stream, "invalid data_size");
            return pb_decode_fixed32(stream, dest);
        case PB_LTYPE_FIXED64:
            if (wire_type != PB_WT_64BIT)
                PB_RETURN_ERROR(stream, "wrong wire type");
            if (field->data_size != 8)
                PB_RETURN_ERROR(stream, "invalid data_size");
            return pb_decode_fixed64(stream, dest);
        case PB_LTYPE_BYTES: {
            uint32_t size;
            pb_bytes_array_t *bytes;
            if (wire_type != PB_WT_STRING)
                PB_RETURN_ERROR(stream, "wrong wire type");
            if (!pb_decode_varint32(stream, &size))
                return false;
            /* Tested before the allocation, so a short message cannot claim a huge length and have
               that much memory reserved for it. */
            if (size > stream->bytes_left)
                PB_RETURN_ERROR(stream, "end-of-stream");
            if (PB_ATYPE(type) == PB_ATYPE_POINTER) {
                void **slot = (void **)dest;
                /* A block from an earlier occurrence of the field is resized and reused, so the
                   last value received replaces the one before. */
                if (!allocate(stream, slot, PB_BYTES_ARRAY_T_ALLOCSIZE(size)))
                    return false;
                bytes = (pb_bytes_array_t *)*slot;
            } else {
                /* data_size covers the whole struct, including the size member in front of the
                   data. If the data starts at offset 2, a field of 18 bytes takes at most 16 bytes
                   of content. */
                if ((size_t)size + offsetof(pb_bytes_array_t, bytes) > field->data_size)
                    PB_RETURN_ERROR(stream, "bytes overflow");
                bytes = (pb_bytes_array_t *)dest;
            }
            bytes->size = size;
            return pb_read(stream, bytes->bytes, size);
        }
        case PB_LTYPE_STRING: {
            uint32_t size;
            char *text;
            if (wire_type != PB_WT_STRING)
                PB_RETURN_ERROR(stream, "wrong wire type");
            if (!pb_decode_varint32(stream, &size))
                return false;
            if (size > stream->bytes_left)
                PB_RETURN_ERROR(stream, "end-of-stream");
            if (PB_ATYPE(type) == PB_ATYPE_POINTER) {
                void **slot = (void **)dest;
                if (!allocate(stream, slot, (size_t)size + 1))
                    return false;
                text = (char *)*slot;
            } else {
                /* One byte is kept for the terminator, so a 16-byte field holds at most 15
                   characters. */
                if ((size_t)size + 1 > field->data_size)
                    PB_RETURN_ERROR(stream, "string overflow");
                text = (char *)dest;
            }
            /* The terminator is not on the wire. Written before the read, it is in place even if
               the read fails. */
            text[size] = '\0';
            return pb_read(stream, (pb_byte_t *)text, size);
        }
        case PB_LTYPE_SUBMESSAGE:
        case PB_LTYPE_SUBMSG_W_CB: {
            pb_istream_t substream;
            bool status;
            if (wire_type != PB_WT_STRING)
                PB_RETURN_ERROR(stream, "wrong wire type");
            if (field->submsg_desc == NULL)
                PB_RETURN_ERROR(stream, "invalid field descriptor");
            if (!pb_make_string_substream(stream, &substream))
                return false;
            /* The item was set to its defaults when it was made, so a second
             * occurrence merges into it. */
            status = decode_inner(&substream, field->submsg_desc, dest, PB_DECODE_NOINIT);
            /* The substream is closed before status is examined, so the parent is repositioned
               whether or not the nested message decoded. */
            if (!pb_close_string_substream(stream, &substream))
                return false;
            if (!status)
                PB_SET_ERROR(stream, substream.errmsg);
            return status;
        }
        case PB_LTYPE_FIXED_LENGTH_BYTES: {
            uint32_t size;
            if (wire_type != PB_WT_STRING)
                PB_RETURN_ERROR(stream, "wrong wire type");
            if (!pb_decode_varint32(stream, &size))
                return false;
            /* An empty value is accepted and stands for all zeros. Any other length has to match
               the field exactly, because there is no place to record a shorter one. */
            if (size == 0) {
                memset(dest, 0, field->data_size);
                return true;
            }
            if (size != field->data_size)
                PB_RETURN_ERROR(stream, "incorrect fixed length bytes size");
            return pb_read(stream, (pb_byte_t *)dest, size);
        }
        default:
            PB_RETURN_ERROR(stream, "invalid field type");
    }
}

/* In these types the slot points straight at data whose size is known only from the wire.
   decode_value therefore allocates them itself, while other pointer fields get a block of
   data_size bytes from decode_field. */
static bool is_pointer_text(pb_type_t type) {
    return PB_ATYPE(type) == PB_ATYPE_POINTER &&
           (PB_LTYPE(type) == PB_LTYPE_STRING || PB_LTYPE(type) == PB_LTYPE_BYTES);
}

/* Prepares a fresh item: zeroed, and a submessage set to its defaults. */
static bool init_item(const pb_field_iter_t *field, void *item) {
    /* Zeroing comes first so that a text slot starts as null. allocate then gets a new block from
       realloc, and a release after a failure finds no stale pointer. */
    memset(item, 0, field->data_size);
    if (PB_LTYPE_IS_SUBMSG(field->type))
        return field->submsg_desc != NULL && set_to_defaults(field->submsg_desc, item);
    return true;
}

static void release_single(pb_field_iter_t *field);

/* Appends one item to an allocated repeated field and decodes it. */
static bool decode_pointer_array_item(pb_istream_t *stream, pb_wire_type_t wire_type, pb_field_iter_t *field) {
    pb_size_t count;
    void **slot = (void **)field->pField;
    char *item;
    memcpy(&count, field->pSize, sizeof(count));
    /* Keeps count + 1 within pb_size_t. The next test keeps the byte size of the array within
       size_t. */
    if (count == PB_SIZE_MAX)
        PB_RETURN_ERROR(stream, "too many array entries");
    if ((size_t)(count + 1) > (size_t)-1 / field->data_size)
        PB_RETURN_ERROR(stream, "too many array entries");
    /* The array grows by one item per call and realloc may move it, so pointers to earlier items
       must not be kept across calls. */
    if (!allocate(stream, slot, (size_t)(count + 1) * field->data_size))
        return false;
    /* Keeps the iterator in step with the block, which may have a new address. */
    field->pData = *slot;
    item = (char *)*slot + (size_t)count * field->data_size;
    if (!init_item(field, item))
        PB_RETURN_ERROR(stream, "invalid default values");
    /* Count the item at once, so a failure below still releases what it holds. */
    count++;
    memcpy(field->pSize, &count, sizeof(count));
    return decode_value(stream, wire_type, field, item);
}

static bool decode_static_array_item(pb_istream_t *stream, pb_wire_type_t wire_type, pb_field_iter_t *field) {
    pb_size_t count;
    char *item;
    /* Without a count member there is nowhere to record how many items have arrived. */
    if (field->pSize == NULL)
        PB_RETURN_ERROR(stream, "fixed-count arrays are not supported");
    memcpy(&count, field->pSize, sizeof(count));
    /* array_size is the capacity: with room for 4 items, counts 0 to 3 are accepted and a fifth
       item is an error. */
    if (count >= field->array_size)
        PB_RETURN_ERROR(stream, "array overflow");
    item = (char *)field->pData + (size_t)count * field->data_size;
    if (!init_item(field, item))
        PB_RETURN_ERROR(stream, "invalid default values");
    /* Counted before decoding, so if decode_value fails halfway, release still visits this item
       and frees any allocations inside it. */
    count++;
    memcpy(field->pSize, &count, sizeof(count));
    return decode_value(stream, wire_type, field, item);
}

/* Accepts both encodings of a repeated field: one tag per item, or one packed run. Either way
   items are appended, so several runs, or a mix of both forms, add up in order of arrival. */
static bool decode_array(pb_istream_t *stream, pb_wire_type_t wire_type, pb_field_iter_t *field) {
    bool pointer = PB_ATYPE(field->type) == PB_ATYPE_POINTER;

    /* Strings, bytes and submessages also use PB_WT_STRING, but there it marks a single item. The
       type test keeps them out of this branch. */
    if (wire_type == PB_WT_STRING && PB_LTYPE(field->type) <= PB_LTYPE_LAST_PACKABLE) {
        /* A packed run of numbers. */
        pb_istream_t substream;
        pb_wire_type_t item_wire;
        bool status = true;
        switch (PB_LTYPE(field->type)) {
            case PB_LTYPE_FIXED32: item_wire = PB_WT_32BIT; break;
            case PB_LTYPE_FIXED64: item_wire = PB_WT_64BIT; break;
            default: item_wire = PB_WT_VARINT; break;
        }
        if (!pb_make_string_substream(stream, &substream))
            return false;
        /* Each decoded number takes at least one byte, so the loop ends. An item reaching past the
           run fails because it is read from the substream, and an empty run adds nothing. */
        while (substream.bytes_left > 0) {
            status = pointer ? decode_pointer_array_item(&substream, item_wire, field)
                             : decode_static_array_item(&substream, item_wire, field);
            if (!status)
                break;
        }
        if (!pb_close_string_substream(stream, &substream))
            return false;
        if (!status)
            PB_SET_ERROR(stream, substream.errmsg);
        return status;
    }

    return pointer ? decode_pointer_array_item(stream, wire_type, field)
                   : decode_static_array_item(stream, wire_type, field);
}

/* Runs the message's field callback over the field's bytes. */
static bool decode_callback_field(pb_istream_t *stream, pb_wire_type_t wire_type, pb_field_iter_t *field) {
    /* Without a callback the value is dropped, just like that of an unknown field. */
    if (field->descriptor->field_callback == NULL)
        return pb_skip_field(stream, wire_type);

    if (wire_type == PB_WT_STRING) {
        pb_istream_t substream;
        size_t before;
        if (!pb_make_string_substream(stream, &substream))
            return false;
        /* The callback runs at least once, even for an empty value, and again as long as bytes
           remain and the last call consumed some. It may thus take one packed number per call. If
           it consumes nothing the loop stops, and closing the substream skips the rest. */
        do {
            before = substream.bytes_left;
            if (!field->descriptor->field_callback(&substream, NULL, field)) {
                PB_SET_ERROR(stream, substream.errmsg ? substream.errmsg : "callback failed");
                return false;
            }
        } while (substream.bytes_left > 0 && substream.bytes_left < before);
        return pb_close_string_substream(stream, &substream);
    } else {
        /* Hand the callback the raw bytes of the single value. */
        pb_byte_t buffer[10];
        size_t size = 0;
        pb_istream_t substream;
        switch (wire_type) {
            case PB_WT_VARINT:
                /* The bytes are copied undecoded; the high bit only tells where the varint ends.
                   The size test comes before each read, so an eleventh byte is never stored. */
                do {
                    if (size >= sizeof(buffer))
                        PB_RETURN_ERROR(stream, "varint overflow");
                    if (!read_byte(stream, &buffer[size]))
                        return false;
                } while (buffer[size++] & 0x80);
                break;
            case PB_WT_64BIT:
                size = 8;
                if (!pb_read(stream, buffer, size))
                    return false;
                break;
            case PB_WT_32BIT:
                size = 4;
                if (!pb_read(stream, buffer, size))
                    return false;
                break;
            default:
                PB_RETURN_ERROR(stream, "invalid wire_type");
        }
        /* This substream reads from the local buffer, so the callback must not keep a reference to
           it after returning. */
        substream = pb_istream_from_buffer(buffer, size);
        if (!field->descriptor->field_callback(&substream, NULL, field))
            PB_RETURN_ERROR(stream, substream.errmsg ? substream.errmsg : "callback failed");
        return true;
    }
}

static bool decode_field(pb_istream_t *stream, pb_wire_type_t wire_type, pb_field_iter_t *field) {
    pb_type_t type = field->type;

    /* Tested before the repeated and oneof cases, because a callback field's storage is not laid
       out like a count, tag or array that the code below could update. */
    if (PB_ATYPE(type) == PB_ATYPE_CALLBACK)
        return decode_callback_field(stream, wire_type, field);

    if (PB_HTYPE(type) == PB_HTYPE_REPEATED)
        return decode_array(stream, wire_type, field);

    if (PB_HTYPE(type) == PB_HTYPE_ONEOF) {
        pb_size_t which;
        memcpy(&which, field->pSize, sizeof(which));
        /* If the same member arrives again, nothing is released or reset, so a submessage merges
           with what was received before. */
        if (which != field->tag) {
            /* Another member was set before: drop it, start this one fresh. */
            if (which != 0) {
                /* The search moves the iterator, so it is done on a copy and field keeps pointing
                   at the member being decoded. */
                pb_field_iter_t old = *field;
                if (pb_field_iter_find(&old, which)) {
                    release_single(&old);
                }
            }
            if (PB_ATYPE(type) == PB_ATYPE_POINTER) {
                /* Members of a oneof can share storage, so the bytes found here may belong to
                   another member and must not be taken for a pointer. With the slot null and pData
                   null, a new block is allocated below. */
                memset(field->pField, 0, sizeof(void *));
                field->pData = NULL;
            } else if (!init_item(field, field->pField)) {
                PB_RETURN_ERROR(stream, "invalid default values");
            }
            which = field->tag;
            /* The tag is stored before the value is decoded, so that after a failure pb_release
               picks the member that really occupies the storage. */
            memcpy(field->pSize, &which, sizeof(which));
        }
    } else if (PB_HTYPE(type) == PB_HTYPE_OPTIONAL && PB_ATYPE(type) == PB_ATYPE_STATIC && field->pSize != NULL) {
        bool present = true;
        /* The flag is set before the value is read. While defaults are being loaded,
           set_to_defaults clears it again. */
        memcpy(field->pSize, &present, sizeof(present));
    }

    if (PB_ATYPE(type) == PB_ATYPE_POINTER) {
        if (is_pointer_text(type))
            return decode_value(stream, wire_type, field, field->pField);
        /* A null pData marks the first occurrence. Later ones decode into the same block, which
           overwrites a number and merges a submessage. */
        if (field->pData == NULL) {
            void **slot = (void **)field->pField;
            if (!allocate(stream, slot, field->data_size))
                return false;
            field->pData = *slot;
            if (!init_item(field, field->pData))
                PB_RETURN_ERROR(stream, "invalid default values");
        }
        return decode_value(stream, wire_type, field, field->pData);
    }

    return decode_value(stream, wire_type, field, field->pData);
}

/* Reads tag and value pairs until the stream ends or a zero tag appears. Nested messages come back
   here through decode_value with PB_DECODE_NOINIT, as their storage is already prepared. */
static bool decode_inner(pb_istream_t *stream, const pb_msgdesc_t *fields, void *dest, unsigned int flags) {
    uint64_t required_seen = 0;
    pb_field_iter_t iter;
    bool has_fields;

    if (!(flags & PB_DECODE_NOINIT)) {
        if (!set_to_defaults(fields, dest))
            PB_RETURN_ERROR(stream, "failed to set defaults");
    }

    has_fields = pb_field_iter_begin(&iter, fields, dest);

    while (stream->bytes_left > 0) {
        uint32_t tag;
        pb_wire_type_t wire_type;
        bool eof;

        if (!pb_decode_tag(stream, &wire_type, &tag, &eof)) {
            /* Bytes were left when the tag was read, so eof here means a zero tag and not an
               exhausted stream. */
            if (eof)
                break;
            return false;
        }

        /* An empty message type gives no usable iterator, so has_fields is tested before the
           search. Unknown tags and extension ranges are skipped, which lets newer senders add
           fields. */
        if (!has_fields || !pb_field_iter_find(&iter, tag) || PB_LTYPE(iter.type) == PB_LTYPE_EXTENSION) {
            if (!pb_skip_field(stream, wire_type))
                return false;
            continue;
        }

        /* One bit is kept per required field, for the first 64 of them. Those with a higher index
           are not tracked. */
        if (PB_HTYPE(iter.type) == PB_HTYPE_REQUIRED && iter.required_field_index < 64)
            required_seen |= (uint64_t)1 << iter.required_field_index;

        if (!decode_field(stream, wire_type, &iter))
            return false;
    }

    if (fields->required_field_count > 0) {
        pb_size_t count = fields->required_field_count;
        /* With 3 required fields the mask is (1 << 3) - 1 = 7. From 64 on it is all ones, because
           shifting a 64-bit value by 64 is undefined. */
        uint64_t all = count >= 64 ? ~(uint64_t)0 : (((uint64_t)1 << count) - 1);
        if ((required_seen & all) != all)
            PB_RETURN_ERROR(stream, "missing required field");
    }
    return true;
}

bool pb_decode_ex(pb_istream_t *stream, const pb_msgdesc_t *fields, void *dest_struct, unsigned int flags) {
    bool status;

    if (flags & PB_DECODE_DELIMITED) {
        pb_istream_t substream;
        /* dest_struct has not been touched yet, so it is returned as it was passed in. */
        if (!pb_make_string_substream(stream, &substream))
            return false;
        status = decode_inner(&substream, fields, dest_struct, flags);
        /* Closing also skips anything left after a zero tag or a failure, so the stream stands at
           the next delimited message. If that fails, the whole call fails. */
        if (!pb_close_string_substream(stream, &substream))
            status = false;
        if (!status)
            PB_SET_ERROR(stream, substream.errmsg);
    } else {
        status = decode_inner(stream, fields, dest_struct, flags);
    }

    /* A caller gets either a complete message or a false result with the allocations already
       released, including any from before the call when PB_DECODE_NOINIT was used. */
    if (!status)
        pb_release(fields, dest_struct);
    return status;
}

/* With no flags, the defaults are written over dest_struct first, and the message runs to the end
   of the stream or to a zero tag. */
bool pb_decode(pb_istream_t *stream, const pb_msgdesc_t *fields, void *dest_struct) {
    return pb_decode_ex(stream, fields, dest_struct, 0);
}

/* ---- release ------------------------------------------------------------ */

static void release_items(const pb_field_iter_t *field, char *base, size_t count) {
    size_t i;
    for (i = 0; i < count; i++) {
        char *item = base + i * field->data_size;
        /* Each item is itself a pointer to its text. It is nulled after being freed, so a second
           pass frees nothing. */
        if (is_pointer_text(field->type)) {
            void *pointer;
            memcpy(&pointer, item, sizeof(pointer));
            free(pointer);
            memset(item, 0, sizeof(pointer));
        } else if (PB_LTYPE_IS_SUBMSG(field->type) && field->submsg_desc != NULL) {
            pb_release(field->submsg_desc, item);
        }
    }
}

/* Frees what one field holds and leaves it empty. */
static void release_single(pb_field_iter_t *field) {
    pb_type_t type = field->type;

    /* Extensions and callback fields hold data that this decoder did not allocate. */
    if (PB_LTYPE(type) == PB_LTYPE_EXTENSION || PB_ATYPE(type) == PB_ATYPE_CALLBACK)
        return;

    if (PB_HTYPE(type) == PB_HTYPE_REPEATED) {
        /* A static array without a count member has all array_size items in use. An allocated
           array without one is treated as having no items. */
        pb_size_t count = 0;
        if (field->pSize != NULL)
            memcpy(&count, field->pSize, sizeof(count));
        else if (PB_ATYPE(type) == PB_ATYPE_STATIC)
            count = field->array_size;
        if (PB_ATYPE(type) == PB_ATYPE_POINTER) {
            void *array;
            memcpy(&array, field->pField, sizeof(array));
            /* The items are released before the array, because their pointers lie inside the block
               that free gives back. */
            if (array != NULL)
                release_items(field, (char *)array, count);
            free(array);
            memset(field->pField, 0, sizeof(void *));
            if (field->pSize != NULL)
                memset(field->pSize, 0, sizeof(pb_size_t));
        } else if (PB_LTYPE_IS_SUBMSG(type)) {
            /* A static array is part of the message itself, so only what its items hold is freed. */
            release_items(field, (char *)field->pField, count);
        }
        return;
    }

    if (PB_ATYPE(type) == PB_ATYPE_POINTER) {
        void *pointer;
        memcpy(&pointer, field->pField, sizeof(pointer));
        /* The nested message's own allocations go first, while the block that refers to them still
           exists. For text fields only the block is freed. */
        if (pointer != NULL && PB_LTYPE_IS_SUBMSG(type) && field->submsg_desc != NULL)
            pb_release(field->submsg_desc, pointer);
        free(pointer);
        memset(field->pField, 0, sizeof(void *));
        field->pData = NULL;
    } else if (PB_LTYPE_IS_SUBMSG(type) && field->submsg_desc != NULL) {
        pb_release(field->submsg_desc, field->pField);
    }
}

/* Walks the descriptor and releases field by field, recursing into nested messages. The fields
   must have been initialised, since their pointers, counts and oneof tags are taken as they stand.
   A null dest_struct is ignored. */
void pb_release(const pb_msgdesc_t *fields, void *dest_struct) {
    pb_field_iter_t iter;
    if (dest_struct == NULL)
        return;
    if (!pb_field_iter_begin(&iter, fields, dest_struct))
        return;
    do {
        if (PB_HTYPE(iter.type) == PB_HTYPE_ONEOF) {
            pb_size_t which;
            memcpy(&which, iter.pSize, sizeof(which));
            /* Only the active member may be released, since the same bytes read as another member
               could look like a pointer. */
            if (which != iter.tag)
                continue;
            release_single(&iter);
            /* With the tag at zero, no later member of this oneof matches, and a second release
               passes over it. */
            which = 0;
            memcpy(iter.pSize, &which, sizeof(which));
            continue;
        }
        release_single(&iter);
    } while (pb_field_iter_next(&iter));
}
