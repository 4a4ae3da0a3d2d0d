/* Encoding of messages described by 0.4.7 descriptors into the protocol-buffer
 * wire format (see pb_common.c for why this runtime is our own). Repeated
 * numeric fields are written packed, as the wire format allows. */
#include "pb_encode.h"

#include <string.h>

#include "pb_common.h"

/* state holds the next write position, so each call moves it past the bytes just stored. There is
   no bounds check here; pb_write compares against max_size before it calls this function. */
static bool buf_write(pb_ostream_t *stream, const pb_byte_t *buf, size_t count) {
    pb_byte_t *dest = (pb_byte_t *)stream->state;
    stream->state = dest + count;
    memcpy(dest, buf, count);
    return true;
}

/* The stream keeps only the pointer, so buf must stay valid for as long as the stream is written
   to. */
pb_ostream_t pb_ostream_from_buffer(pb_byte_t *buf, size_t bufsize) {
    pb_ostream_t stream;
    stream.callback = &buf_write;
    stream.state = buf;
    stream.max_size = bufsize;
    stream.bytes_written = 0;
    stream.errmsg = NULL;
    return stream;
}

bool pb_write(pb_ostream_t *stream, const pb_byte_t *buf, size_t count) {
    /* A null callback marks a sizing stream: nothing is stored and max_size is not consulted, yet
       the count below still grows. A zero count also skips the callback, which lets callers pass a
       null buf for empty data. */
    if (count > 0 && stream->callback != NULL) {
        /* The first comparison catches wraparound of size_t. With 10 bytes written and a count of
           SIZE_MAX - 4, the sum wraps to 5, which would pass the max_size test but is less than
           10. */
        if (stream->bytes_written + count < stream->bytes_written ||
            stream->bytes_written + count > stream->max_size)
            PB_RETURN_ERROR(stream, "stream full");
        if (!stream->callback(stream, buf, count))
            PB_RETURN_ERROR(stream, "io error");
    }
    /* Reached only after the callback succeeded, so a failed write leaves the count unchanged. */
    stream->bytes_written += count;
    return true;
}

/* Emits 7 bits per byte, lowest group first, with the top bit set on every byte except the last.
   For 300 the first byte is 0x2C | 0x80 = 0xAC and the remaining 2 gives 0x02. The do-while makes
   zero come out as one 0x00 byte rather than nothing. */
bool pb_encode_varint(pb_ostream_t *stream, uint64_t value) {
    /* 64 bits in groups of 7 need at most 10 bytes. */
    pb_byte_t buffer[10];
    size_t i = 0;
    do {
        pb_byte_t byte = (pb_byte_t)(value & 0x7F);
        value >>= 7;
        if (value)
            byte |= 0x80;
        buffer[i++] = byte;
    } while (value);
    return pb_write(stream, buffer, i);
}

bool pb_encode_svarint(pb_ostream_t *stream, int64_t value) {
    /* Maps small magnitudes of either sign to small numbers: 0, -1, 1, -2 become 0, 1, 2, 3. The
       right shift spreads the sign bit, giving all ones for a negative value, and the XOR then
       inverts the doubled value. The left shift is done unsigned because shifting a negative
       signed value left is not portable. */
    uint64_t zigzag = ((uint64_t)value << 1) ^ (uint64_t)(value >> 63);
    return pb_encode_varint(stream, zigzag);
}

bool pb_encode_fixed32(pb_ostream_t *stream, const void *value) {
    uint32_t v;
    pb_byte_t bytes[4];
    /* Copying with memcpy accepts a float or an integer at any alignment. The shifts then emit the
       lowest byte first whatever the host byte order: 0x12345678 goes out as 78 56 34 12. */
    memcpy(&v, value, 4);
    bytes[0] = (pb_byte_t)(v & 0xFF);
    bytes[1] = (pb_byte_t)((v >> 8) & 0xFF);
    bytes[2] = (pb_byte_t)((v >> 16) & 0xFF);
    bytes[3] = (pb_byte_t)((v >> 24) & 0xFF);
    return pb_write(stream, bytes, 4);
}

bool pb_encode_fixed64(pb_ostream_t *stream, const void *value) {
    uint64_t v;
    pb_byte_t bytes[8];
    int i;
    memcpy(&v, value, 8);
    for (i = 0; i < 8; i++)
        bytes[i] = (pb_byte_t)((v >> (8 * i)) & 0xFF);
    return pb_write(stream, bytes, 8);
}

bool pb_encode_tag(pb_ostream_t *stream, pb_wire_type_t wiretype, uint32_t field_number) {
    /* The low three bits carry the wire type and the rest the field number, so field 1 with a
       length-delimited value gives 0x0A. Widening before the shift keeps the top bits of a large
       field number. */
    uint64_t tag = ((uint64_t)field_number << 3) | (uint64_t)wiretype;
    return pb_encode_varint(stream, tag);
}

/* On an unknown type the function returns false and leaves wiretype unset, so callers must check
   the result before using it. */
static bool wire_type_for(pb_type_t type, pb_wire_type_t *wiretype) {
    switch (PB_LTYPE(type)) {
        case PB_LTYPE_BOOL:
        case PB_LTYPE_VARINT:
        case PB_LTYPE_UVARINT:
        case PB_LTYPE_SVARINT:
            *wiretype = PB_WT_VARINT;
            return true;
        case PB_LTYPE_FIXED32:
            *wiretype = PB_WT_32BIT;
            return true;
        case PB_LTYPE_FIXED64:
            *wiretype = PB_WT_64BIT;
            return true;
        case PB_LTYPE_BYTES:
        case PB_LTYPE_STRING:
        case PB_LTYPE_SUBMESSAGE:
        case PB_LTYPE_SUBMSG_W_CB:
        case PB_LTYPE_FIXED_LENGTH_BYTES:
            *wiretype = PB_WT_STRING;
            return true;
        default:
            return false;
    }
}

bool pb_encode_tag_for_field(pb_ostream_t *stream, const pb_field_iter_t *field) {
    pb_wire_type_t wiretype;
    if (!wire_type_for(field->type, &wiretype))
        PB_RETURN_ERROR(stream, "invalid field type");
    return pb_encode_tag(stream, wiretype, field->tag);
}

/* An empty value still produces its length byte, 0x00, and buffer may be null in that case. */
bool pb_encode_string(pb_ostream_t *stream, const pb_byte_t *buffer, size_t size) {
    if (!pb_encode_varint(stream, (uint64_t)size))
        return false;
    return pb_write(stream, buffer, size);
}

bool pb_encode_submessage(pb_ostream_t *stream, const pb_msgdesc_t *fields, const void *src_struct) {
    pb_ostream_t substream = PB_OSTREAM_SIZING;
    size_t size;
    bool status;

    /* The length prefix comes before the body, so the body must be measured first. Field callbacks
       inside the submessage therefore run more than once and must produce the same output each
       time. */
    if (!pb_encode(&substream, fields, src_struct)) {
        PB_SET_ERROR(stream, substream.errmsg);
        return false;
    }
    size = substream.bytes_written;

    if (!pb_encode_varint(stream, (uint64_t)size))
        return false;

    /* Returning here avoids a second traversal while sizing. A field three submessages deep is
       measured three times and written once; without this the work would double at each level. */
    if (stream->callback == NULL)
        return pb_write(stream, NULL, size); /* a sizing stream only counts */

    /* The whole body is checked against the parent's limit before any of it is written. */
    if (stream->bytes_written + size < stream->bytes_written ||
        stream->bytes_written + size > stream->max_size)
        PB_RETURN_ERROR(stream, "stream full");

    /* Write straight through the parent's callback, limited to size bytes. */
    substream.callback = stream->callback;
    substream.state = stream->state;
    /* Capping the substream at the measured size makes a body that grew since the first pass fail
       instead of running past its announced length. A body that shrank is caught by the comparison
       after encoding. */
    substream.max_size = size;
    substream.bytes_written = 0;
    substream.errmsg = NULL;

    status = pb_encode(&substream, fields, src_struct);

    stream->bytes_written += substream.bytes_written;
    /* The callback may have advanced its state through the substream, as buf_write does. Without
       copying it back, the parent's next write would overwrite the submessage. */
    stream->state = substream.state;
    if (substream.errmsg)
        PB_SET_ERROR(stream, substream.errmsg);

    if (status && substream.bytes_written != size)
        PB_RETURN_ERROR(stream, "submsg size changed");
    return status;
}

/* Reads an integer of data_size bytes as a signed 64-bit value. */
static bool read_signed(const void *src, pb_size_t data_size, int64_t *value) {
    switch (data_size) {
        case 1: { int8_t v; memcpy(&v, src, 1); *value = v; return true; }
        case 2: { int16_t v; memcpy(&v, src, 2); *value = v; return true; }
        case 4: { int32_t v; memcpy(&v, src, 4); *value = v; return true; }
        case 8: { int64_t v; memcpy(&v, src, 8); *value = v; return true; }
        default: return false;
    }
}

/* Kept apart from read_signed because widening differs: the single byte 0xFF becomes 255 here but
   -1 there. */
static bool read_unsigned(const void *src, pb_size_t data_size, uint64_t *value) {
    switch (data_size) {
        case 1: { uint8_t v; memcpy(&v, src, 1); *value = v; return true; }
        case 2: { uint16_t v; memcpy(&v, src, 2); *value = v; return true; }
        case 4: { uint32_t v; memcpy(&v, src, 4); *value = v; return true; }
        case 8: { uint64_t v; memcpy(&v, src, 8); *value = v; return true; }
        default: return false;
    }
}

/* Writes the value (without tag) of one item at src. For allocated strings
 * and bytes src is the item's pointer itself (null meaning empty). */
static bool encode_value(pb_ostream_t *stream, const pb_field_iter_t *field, const void *src) {
    switch (PB_LTYPE(field->type)) {
        case PB_LTYPE_BOOL: {
            bool v;
            memcpy(&v, src, sizeof(bool));
            return pb_encode_varint(stream, v ? 1 : 0);
        }
        case PB_LTYPE_VARINT: {
            int64_t v;
            if (!read_signed(src, field->data_size, &v))
                PB_RETURN_ERROR(stream, "invalid data_size");
            /* A negative value was sign-extended to 64 bits, so it takes the full 10 bytes even
               when the field is narrower. That is the protobuf encoding for negative int32 values. */
            return pb_encode_varint(stream, (uint64_t)v);
        }
        case PB_LTYPE_UVARINT: {
            uint64_t v;
            if (!read_unsigned(src, field->data_size, &v))
                PB_RETURN_ERROR(stream, "invalid data_size");
            return pb_encode_varint(stream, v);
        }
        case PB_LTYPE_SVARINT: {
            int64_t v;
            if (!read_signed(src, field->data_size, &v))
                PB_RETURN_ERROR(stream, "invalid data_size");
            return pb_encode_svarint(stream, v);
        }
        case PB_LTYPE_FIXED32:
            if (field->data_size != 4)
                PB_RETURN_ERROR(stream, "invalid data_size");
            return pb_encode_fixed32(stream, src);
        case PB_LTYPE_FIXED64:
            if (field->data_size != 8)
                PB_RETURN_ERROR(stream, "invalid data_size");
            return pb_encode_fixed64(stream, src);
        case PB_LTYPE_BYTES: {
            const pb_bytes_array_t *bytes = (const pb_bytes_array_t *)src;
            if (bytes == NULL)
                return pb_encode_string(stream, NULL, 0);
            /* For static storage data_size covers the size header plus the array. With a 2-byte
               header and data_size 18, a size of 16 passes and 17 is rejected before anything
               beyond the field is read. */
            if (PB_ATYPE(field->type) == PB_ATYPE_STATIC &&
                (size_t)bytes->size + offsetof(pb_bytes_array_t, bytes) > field->data_size)
                PB_RETURN_ERROR(stream, "bytes size exceeded");
            return pb_encode_string(stream, bytes->bytes, bytes->size);
        }
        case PB_LTYPE_STRING: {
            const char *text = (const char *)src;
            size_t length = 0;
            if (text == NULL)
                return pb_encode_string(stream, NULL, 0);
            if (PB_ATYPE(field->type) == PB_ATYPE_POINTER) {
                length = strlen(text);
            } else {
                /* The scan stops at the end of the array, so a static field of 8 bytes holds at
                   most 7 characters plus the terminator; reaching length 8 is an error. */
                while (length < field->data_size && text[length] != '\0')
                    length++;
                if (length == field->data_size)
                    PB_RETURN_ERROR(stream, "unterminated string");
            }
            return pb_encode_string(stream, (const pb_byte_t *)text, length);
        }
        case PB_LTYPE_SUBMESSAGE:
        case PB_LTYPE_SUBMSG_W_CB:
            if (field->submsg_desc == NULL)
                PB_RETURN_ERROR(stream, "invalid field descriptor");
            return pb_encode_submessage(stream, field->submsg_desc, src);
        case PB_LTYPE_FIXED_LENGTH_BYTES:
            /* The length is fixed by the descriptor, so all data_size bytes are written, including
               trailing zeros. */
            return pb_encode_string(stream, (const pb_byte_t *)src, field->data_size);
        default:
            PB_RETURN_ERROR(stream, "invalid field type");
    }
}

/* The address of array item i: allocated strings and bytes are arrays of
 * pointers, so the item is the pointer stored there. */
static const void *item_at(const pb_field_iter_t *field, const void *base, size_t i) {
    const char *slot = (const char *)base + i * field->data_size;
    if (PB_ATYPE(field->type) == PB_ATYPE_POINTER &&
        (PB_LTYPE(field->type) == PB_LTYPE_STRING || PB_LTYPE(field->type) == PB_LTYPE_BYTES)) {
        const void *item;
        memcpy(&item, slot, sizeof(item));
        return item;
    }
    return slot;
}

static bool encode_array(pb_ostream_t *stream, const pb_field_iter_t *field, size_t count) {
    size_t i;
    /* An empty array writes no tag at all, and this comes before the null check so that an unset
       pointer with count zero is accepted. */
    if (count == 0)
        return true;
    if (field->pData == NULL)
        PB_RETURN_ERROR(stream, "array is null");
    if (PB_ATYPE(field->type) == PB_ATYPE_STATIC && count > field->array_size)
        PB_RETURN_ERROR(stream, "array max size exceeded");

    /* Packed form is one tag, the total byte length, then the values without tags. This comparison
       relies on the packable types having the lowest LTYPE values. The sizing loop runs first, so
       a bad item fails before anything reaches the real stream. */
    if (PB_LTYPE(field->type) <= PB_LTYPE_LAST_PACKABLE) {
        pb_ostream_t sizing = PB_OSTREAM_SIZING;
        for (i = 0; i < count; i++) {
            if (!encode_value(&sizing, field, item_at(field, field->pData, i))) {
                PB_SET_ERROR(stream, sizing.errmsg);
                return false;
            }
        }
        if (!pb_encode_tag(stream, PB_WT_STRING, field->tag))
            return false;
        if (!pb_encode_varint(stream, (uint64_t)sizing.bytes_written))
            return false;
        for (i = 0; i < count; i++) {
            if (!encode_value(stream, field, item_at(field, field->pData, i)))
                return false;
        }
        return true;
    }

    /* Types that cannot be packed repeat the tag before every item. */
    for (i = 0; i < count; i++) {
        if (!pb_encode_tag_for_field(stream, field))
            return false;
        if (!encode_value(stream, field, item_at(field, field->pData, i)))
            return false;
    }
    return true;
}

/* True when every byte of the item is zero (a proto3 field left at default). */
static bool is_zero(const void *src, size_t size) {
    const pb_byte_t *p = (const pb_byte_t *)src;
    size_t i;
    for (i = 0; i < size; i++)
        if (p[i] != 0)
            return false;
    return true;
}

/* Decides whether a field appears in the output. Leaving a field out counts as success; false
   means encoding must stop. */
static bool encode_field(pb_ostream_t *stream, const pb_field_iter_t *field) {
    pb_type_t type = field->type;

    if (PB_LTYPE(type) == PB_LTYPE_EXTENSION)
        return true;

    if (PB_ATYPE(type) == PB_ATYPE_CALLBACK) {
        if (field->descriptor->field_callback == NULL)
            return true;
        /* The null first argument stands in for the input stream. The callback writes its own tag
           as well as the value, since control never reaches the tag writing below. */
        if (!field->descriptor->field_callback(NULL, stream, field))
            PB_RETURN_ERROR(stream, "callback error");
        return true;
    }

    if (PB_HTYPE(type) == PB_HTYPE_REPEATED) {
        size_t count;
        if (field->pSize != NULL) {
            pb_size_t stored;
            memcpy(&stored, field->pSize, sizeof(stored));
            count = stored;
        } else {
            /* Without a stored count, every element of the declared array is written. */
            count = field->array_size;
        }
        return encode_array(stream, field, count);
    }

    if (PB_HTYPE(type) == PB_HTYPE_ONEOF) {
        pb_size_t which;
        /* For a oneof, pSize points to the tag of the active member and must not be null. The
           matching member is written even when its value is zero, unlike a singular field. */
        memcpy(&which, field->pSize, sizeof(which));
        if (which != field->tag)
            return true;
    } else if (PB_HTYPE(type) == PB_HTYPE_OPTIONAL) {
        if (PB_ATYPE(type) == PB_ATYPE_POINTER) {
            if (field->pData == NULL)
                return true;
        } else if (field->pSize != NULL) {
            bool present;
            memcpy(&present, field->pSize, sizeof(present));
            if (!present)
                return true;
        } else {
            /* A proto3 singular field: written when it is not the default. */
            if (PB_LTYPE(type) == PB_LTYPE_BYTES) {
                if (((const pb_bytes_array_t *)field->pData)->size == 0)
                    return true;
            } else if (PB_LTYPE(type) == PB_LTYPE_STRING) {
                if (*(const char *)field->pData == '\0')
                    return true;
            } else if (is_zero(field->pData, field->data_size)) {
                /* The test is on raw bytes, not on value, so a float of -0.0 is still written
                   because its sign bit is set. */
                return true;
            }
        }
    } else if (PB_ATYPE(type) == PB_ATYPE_POINTER && field->pData == NULL) {
        /* A required allocated field that was never set. */
        PB_RETURN_ERROR(stream, "missing required field");
    }

    if (!pb_encode_tag_for_field(stream, field))
        return false;
    return encode_value(stream, field, field->pData);
}

/* Fields go out in the iterator's order, appended to whatever the stream already holds. On failure
   the bytes written so far stay in the stream. */
bool pb_encode(pb_ostream_t *stream, const pb_msgdesc_t *fields, const void *src_struct) {
    pb_field_iter_t iter;
    if (!pb_field_iter_begin_const(&iter, fields, src_struct))
        return true; /* a message without fields */
    do {
        if (!encode_field(stream, &iter))
            return false;
    } while (pb_field_iter_next(&iter));
    return true;
}

bool pb_encode_ex(pb_ostream_t *stream, const pb_msgdesc_t *fields, const void *src_struct, unsigned int flags) {
    /* Delimited form is a submessage without its field tag. This flag is tested first, so when
       both are set no terminator is added. */
    if (flags & PB_ENCODE_DELIMITED)
        return pb_encode_submessage(stream, fields, src_struct);
    if (flags & PB_ENCODE_NULLTERMINATED) {
        const pb_byte_t zero = 0;
        if (!pb_encode(stream, fields, src_struct))
            return false;
        /* A zero byte reads as field tag 0, which is what PB_DECODE_NULLTERMINATED stops on. */
        return pb_write(stream, &zero, 1);
    }
    return pb_encode(stream, fields, src_struct);
}

/* size is assigned only on success; on failure the caller's variable keeps its old value. */
bool pb_get_encoded_size(size_t *size, const pb_msgdesc_t *fields, const void *src_struct) {
    pb_ostream_t stream = PB_OSTREAM_SIZING;
    if (!pb_encode(&stream, fields, src_struct))
        return false;
    *size = stream.bytes_written;
    return true;
}
