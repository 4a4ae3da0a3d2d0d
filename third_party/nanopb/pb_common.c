/* Field iteration over the 0.4.7 message descriptors (see pb.h for the
 * variable-width field_info format this walks).
 *
 * Written for Tessera: Debian ships the nanopb headers and a prebuilt runtime
 * built with 16-bit sizes, but not the runtime's sources, and our messages
 * need 32-bit sizes. These three files implement the runtime interface that
 * pb_common.h, pb_encode.h and pb_decode.h declare, against the same headers
 * (with PB_FIELD_32BIT and PB_ENABLE_MALLOC on). Extensions are not
 * supported: no message of ours declares any. */
#include "pb_common.h"

#include <string.h>

_Static_assert(sizeof(pb_size_t) == 4, "the runtime must be built with PB_FIELD_32BIT");

/* Number of 32-bit words of the descriptor entry that starts with word0. */
static pb_size_t entry_words(uint32_t word0) {
    static const pb_size_t words[4] = {1, 2, 4, 8};
    return words[word0 & 3];
}

/* Fills the iterator's view of the field at iter->field_info_index. */
static bool load_descriptor_values(pb_field_iter_t *iter) {
    const uint32_t *info;
    uint32_t word0;
    uint32_t data_offset;
    int_least8_t size_offset;

    if (iter->index >= iter->descriptor->field_count)
        return false;

    info = &iter->descriptor->field_info[iter->field_info_index];
    word0 = info[0];
    iter->type = (pb_type_t)((word0 >> 8) & 0xFF);

    switch (word0 & 3) {
        case 0: /* 1 word */
            iter->array_size = 1;
            iter->tag = (pb_size_t)((word0 >> 2) & 0x3F);
            size_offset = (int_least8_t)((word0 >> 24) & 0x0F);
            data_offset = (word0 >> 16) & 0xFF;
            iter->data_size = (pb_size_t)((word0 >> 28) & 0x0F);
            break;
        case 1: /* 2 words */
            iter->array_size = (pb_size_t)((word0 >> 16) & 0x0FFF);
            iter->tag = (pb_size_t)(((word0 >> 2) & 0x3F) | ((info[1] >> 28) << 6));
            size_offset = (int_least8_t)((word0 >> 28) & 0x0F);
            data_offset = info[1] & 0xFFFF;
            iter->data_size = (pb_size_t)((info[1] >> 16) & 0x0FFF);
            break;
        case 2: /* 4 words */
            iter->array_size = (pb_size_t)(word0 >> 16);
            iter->tag = (pb_size_t)(((word0 >> 2) & 0x3F) | ((info[1] >> 8) << 6));
            size_offset = (int_least8_t)(info[1] & 0xFF);
            data_offset = info[2];
            iter->data_size = (pb_size_t)info[3];
            break;
        default: /* 8 words */
            iter->array_size = (pb_size_t)info[4];
            iter->tag = (pb_size_t)(((word0 >> 2) & 0x3F) | ((info[1] >> 8) << 6));
            size_offset = (int_least8_t)(info[1] & 0xFF);
            data_offset = info[2];
            iter->data_size = (pb_size_t)info[3];
            break;
    }

    if (!iter->message) {
        /* Iterating the descriptor alone (no structure to point into). */
        iter->pField = NULL;
        iter->pSize = NULL;
    } else {
        iter->pField = (char *)iter->message + data_offset;
        iter->pSize = size_offset ? (char *)iter->pField - size_offset : NULL;
    }

    if (PB_ATYPE(iter->type) == PB_ATYPE_POINTER && iter->pField != NULL)
        iter->pData = *(void **)iter->pField;
    else
        iter->pData = iter->pField;

    if (PB_LTYPE_IS_SUBMSG(iter->type))
        iter->submsg_desc = iter->descriptor->submsg_info[iter->submessage_index];
    else
        iter->submsg_desc = NULL;

    return true;
}

static void advance_iterator(pb_field_iter_t *iter) {
    iter->index++;
    if (iter->index >= iter->descriptor->field_count) {
        /* Wrapped around to the first field. */
        iter->index = 0;
        iter->field_info_index = 0;
        iter->submessage_index = 0;
        iter->required_field_index = 0;
    } else {
        uint32_t prev_word0 = iter->descriptor->field_info[iter->field_info_index];
        pb_type_t prev_type = (pb_type_t)((prev_word0 >> 8) & 0xFF);
        iter->field_info_index = (pb_size_t)(iter->field_info_index + entry_words(prev_word0));
        if (PB_HTYPE(prev_type) == PB_HTYPE_REQUIRED)
            iter->required_field_index++;
        if (PB_LTYPE_IS_SUBMSG(prev_type))
            iter->submessage_index++;
    }
}

bool pb_field_iter_begin(pb_field_iter_t *iter, const pb_msgdesc_t *desc, void *message) {
    memset(iter, 0, sizeof(*iter));
    iter->descriptor = desc;
    iter->message = message;
    return load_descriptor_values(iter);
}

bool pb_field_iter_begin_const(pb_field_iter_t *iter, const pb_msgdesc_t *desc, const void *message) {
    return pb_field_iter_begin(iter, desc, (void *)(uintptr_t)message);
}

bool pb_field_iter_begin_extension(pb_field_iter_t *iter, pb_extension_t *extension) {
    (void)extension;
    memset(iter, 0, sizeof(*iter));
    return false;
}

bool pb_field_iter_begin_extension_const(pb_field_iter_t *iter, const pb_extension_t *extension) {
    return pb_field_iter_begin_extension(iter, (pb_extension_t *)(uintptr_t)extension);
}

bool pb_field_iter_next(pb_field_iter_t *iter) {
    advance_iterator(iter);
    (void)load_descriptor_values(iter);
    return iter->index != 0;
}

bool pb_field_iter_find(pb_field_iter_t *iter, uint32_t tag) {
    pb_size_t start;
    if (iter->descriptor->field_count == 0)
        return false;
    if (iter->tag == tag && PB_LTYPE(iter->type) != PB_LTYPE_EXTENSION)
        return true;
    if (tag > iter->descriptor->largest_tag)
        return false;

    /* Fields are usually met in tag order, so start at the current one. */
    start = iter->index;
    do {
        advance_iterator(iter);
        {
            uint32_t word0 = iter->descriptor->field_info[iter->field_info_index];
            uint32_t low = (word0 >> 2) & 0x3F;
            if (low == (tag & 0x3F)) {
                (void)load_descriptor_values(iter);
                if (iter->tag == tag && PB_LTYPE(iter->type) != PB_LTYPE_EXTENSION)
                    return true;
            }
        }
    } while (iter->index != start);

    (void)load_descriptor_values(iter);
    return false;
}

bool pb_field_iter_find_extension(pb_field_iter_t *iter) {
    pb_size_t start;
    if (iter->descriptor->field_count == 0)
        return false;
    start = iter->index;
    do {
        if (PB_LTYPE(iter->type) == PB_LTYPE_EXTENSION)
            return true;
        advance_iterator(iter);
        (void)load_descriptor_values(iter);
    } while (iter->index != start);
    return false;
}

bool pb_default_field_callback(pb_istream_t *istream, pb_ostream_t *ostream, const pb_field_t *field) {
    if (PB_ATYPE(field->type) == PB_ATYPE_CALLBACK) {
        pb_callback_t *callback = (pb_callback_t *)field->pData;
        if (istream && callback->funcs.decode)
            return callback->funcs.decode(istream, field, &callback->arg);
        if (ostream && callback->funcs.encode)
            return callback->funcs.encode(ostream, field, &callback->arg);
    }
    return true;
}
