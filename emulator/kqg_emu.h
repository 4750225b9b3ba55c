/* Control and inspection interface of the kernel-module emulator (libkqg_emu.so).
 *
 * The emulator stands in for the GPU family's kernel module on machines without the
 * hardware. It interposes the libc calls that reach the device nodes under "/dev/kqg"
 * and answers them as a strict kernel would. Tests drive it through this header; real
 * clients configure it through the KQG_EMU_* environment variables read at load:
 *
 *   KQG_EMU_CARDS=N                 cards served at minors 0..N-1 (default 1)
 *   KQG_EMU_DEVICE_ID=0xNNNN        PCI device identifier the cards report
 *   KQG_EMU_REVISION=N              PCI revision byte the cards report (default 1)
 *   KQG_EMU_DEV_DIR=present|missing whether "/dev/kqg" exists at start (default missing)
 *   KQG_EMU_FAIL_REQUEST=nr:errno:n the next n requests of number nr fail with errno
 *   KQG_EMU_FAIL_ESCAPE=code:status:n the next n escapes of code answer status
 *
 * Every function here is safe to call from any thread.
 */
#ifndef KQG_EMU_H
#define KQG_EMU_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KQG_EMU_MAJOR 227
#define KQG_EMU_MAX_CARDS 8
#define KQG_EMU_ANY (-1)

/* One card the emulated kernel serves. */
typedef struct kqg_emu_card {
    int minor;            /* node minor number, 0..254 */
    char busid[48];       /* bus identifier text, e.g. "pci:0000:01:00.0" */
    int x_server;         /* X server index it describes (display number + 1), or KQG_EMU_ANY */
    int screen;           /* screen index it describes, or KQG_EMU_ANY */
    uint16_t device_id;   /* PCI device identifier of its device information */
} kqg_emu_card;

/* Operations on the virtual "/dev/kqg" tree, in the order received. */
typedef enum kqg_emu_node_kind {
    KQG_EMU_NODE_STAT,
    KQG_EMU_NODE_MKDIR,
    KQG_EMU_NODE_CHOWN,
    KQG_EMU_NODE_CHMOD,
    KQG_EMU_NODE_REMOVE,
    KQG_EMU_NODE_MKNOD,
    KQG_EMU_NODE_OPEN,
    KQG_EMU_NODE_CLOSE
} kqg_emu_node_kind;

typedef struct kqg_emu_node_op {
    kqg_emu_node_kind kind;
    char path[64];
    unsigned mode;        /* mkdir, chmod, mknod: the mode given (mknod: with file-type bits) */
    unsigned uid, gid;    /* chown */
    unsigned major, minor; /* mknod: the device number given; open/close: the node's */
    int fd;               /* open: the descriptor handed out; close: the descriptor */
    int result;           /* what the call returned */
    int error;            /* errno set by the call, 0 on success */
} kqg_emu_node_op;

/* One ioctl received on a node descriptor. */
typedef struct kqg_emu_request {
    int fd;
    int minor;
    unsigned long word;        /* request word as received */
    uintptr_t arg;             /* argument as received (an address or a value) */
    unsigned char data[256];   /* the record at arg before the answer, size-field bytes */
    size_t data_len;           /* 0 when arg was not read as an address */
    int result;                /* 0 or -1 */
    int error;                 /* errno when result is -1 */
} kqg_emu_request;

/* One escape (request 0x17) received, with the answer given. */
typedef struct kqg_emu_escape {
    int minor;
    uint32_t call_word0, call_word1;
    uint32_t command_size, result_size;
    unsigned char command[96];  /* command record as received */
    unsigned char result[96];   /* result record as answered */
    uint32_t code;              /* command word 0 */
    uint32_t status;            /* result word 0 as answered */
} kqg_emu_escape;

/* Forget every record, close nothing, and go back to the configuration of the
   environment (default: one card at minor 0, "/dev/kqg" missing). */
void kqg_emu_reset(void);

/* Replace the served cards. Returns 0, or -1 for a bad configuration. */
int kqg_emu_configure_cards(const kqg_emu_card *cards, size_t count);

/* "/dev/kqg": make it exist (with mode and owner) or not. */
void kqg_emu_set_dev_dir(int present, unsigned mode, unsigned uid, unsigned gid);
/* 1 and its mode and owner when "/dev/kqg" exists, else 0. */
int kqg_emu_dev_dir(unsigned *mode, unsigned *uid, unsigned *gid);
/* 1 and its mode (with file-type bits) and device numbers when the node of minor
   exists in the virtual tree, else 0. */
int kqg_emu_node(int minor, unsigned *mode, unsigned *major, unsigned *node_minor);
/* Plant a node (e.g. one with a wrong device number) at the name of minor. */
void kqg_emu_plant_node(int minor, unsigned mode, unsigned major, unsigned node_minor);

size_t kqg_emu_node_op_count(void);
int kqg_emu_get_node_op(size_t index, kqg_emu_node_op *out);   /* 0, or -1 past the end */
size_t kqg_emu_request_count(void);
int kqg_emu_get_request(size_t index, kqg_emu_request *out);
size_t kqg_emu_escape_count(void);
int kqg_emu_get_escape(size_t index, kqg_emu_escape *out);

/* Escapes refused for a malformed record (sizes, the zero word at +4, a non-zero byte
   outside the fields of its code, ...) since the last reset, and a text for the last. */
unsigned kqg_emu_violation_count(void);
const char *kqg_emu_last_violation(void);

/* Fault injection: the next `times` requests of number nr fail with errno `error`
   (the ioctl returns -1; error may be 0). */
void kqg_emu_fail_request(unsigned nr, int error, unsigned times);
/* The next `times` escapes of `code` are answered with `status` and nothing else. */
void kqg_emu_fail_escape(uint32_t code, uint32_t status, unsigned times);
/* The same for the generic escapes (code 20) of a 32-byte payload with `sub_code`. */
void kqg_emu_fail_subcode(uint32_t sub_code, uint32_t status, unsigned times);

/* What request 0x0c reports: entry count and entry size of the two tables and the
   byte size of the data block (default 2 x 16, 1 x 8, 32). */
void kqg_emu_set_output_caps(unsigned count1, unsigned size1, unsigned count2, unsigned size2,
                             unsigned data_size);

/* Node descriptors currently open. */
int kqg_emu_open_node_count(void);

/* The number of GPUs the generic escape of class 1, function 12 reports (default 3). */
void kqg_emu_set_gpu_count(unsigned count);

/* The PCI revision byte (byte 8) of every card's device information (escape 2); it
   selects the chip's slice mask (default 1, or KQG_EMU_REVISION). */
void kqg_emu_set_revision(uint8_t revision);

/* The 3D-blit block that generic sub-code 36 writes into its 88-byte output (input 0
   bytes; other sizes are refused): word k is KQG_EMU_BLIT_BLOCK_WORD(k), word 20 is 0. */
#define KQG_EMU_BLIT_BLOCK_WORD(k) ((k) == 20 ? 0u : 0x00f00000u + ((unsigned)(k) << 8))

/* The compute-blit block that generic sub-code 40 writes into its 28-byte output (input
   0 bytes; other sizes are refused): word k is KQG_EMU_CSBLT_BLOCK_WORD(k). */
#define KQG_EMU_CSBLT_BLOCK_WORD(k) (0x00e00000u + ((unsigned)(k) << 8))

/* The fixed stages' code, which generic sub-codes 30 to 34 hand out (none takes input;
   other sizes are refused): sub-code 30 (Ss) and 32 (As) write the stage's record count
   into a 4-byte output, 31 (Ss) and 33 (As) its records into an output of exactly
   count x 24 bytes, and 34 the three GBC code addresses into a 12-byte output. */
#define KQG_EMU_STAGE_SS 0
#define KQG_EMU_STAGE_AS 1
#define KQG_EMU_CODE_RECORDS_MAX 65536

/* One code record as the kernel hands it out (24 bytes). */
typedef struct kqg_emu_code_record {
    uint32_t address;
    uint8_t register_count;
    uint8_t reserved[3];
    uint64_t match_value;
    uint64_t match_mask;
} kqg_emu_code_record;

/* By default a stage's table holds its default records only, 3 for Ss and 4 for As:
   record k has the address KQG_EMU_CODE_ADDRESS(stage, k), register count k + 1, and
   match value and mask 0. */
#define KQG_EMU_CODE_ADDRESS(stage, k) \
    (0x00e00000u + ((unsigned)(stage) << 16) + ((unsigned)(k) << 8))
/* Replaces a stage's table: 0, or -1 for another stage or more than
   KQG_EMU_CODE_RECORDS_MAX records. */
int kqg_emu_set_code_table(int stage, const kqg_emu_code_record *records, size_t count);
/* The next `times` count sub-codes of the stage report `count` instead of the table's;
   the records sub-code still wants an output of the true count. */
void kqg_emu_misreport_code_count(int stage, uint32_t count, unsigned times);
/* The GBC code addresses of sub-code 34 (default KQG_EMU_GBC_ADDRESS(0) to (2)). */
#define KQG_EMU_GBC_ADDRESS(k) (0x00e80000u + ((unsigned)(k) << 8))
void kqg_emu_set_gbc_addresses(uint32_t first, uint32_t second, uint32_t third);

/* The capability word the generic escape of class 2, function 6 reports (default 1).
   Class 2, function 3 always reports engine status 0: the engines are idle. */
void kqg_emu_set_engine_capability(uint32_t word);

/* What the generic escape of sub-code 0x08000000 (32-byte payload) answers in the
   payload's second word: whether the kernel keeps a device's first hardware-context
   allocation itself (default 0: it does not). */
void kqg_emu_set_hw_context_answer(uint32_t word);

/* Escape 33, the hyper-decode setting: the answer says the setting exists (bit 2) and
   gives the decoder flag (bit 3); a request with bit 0 set first sets the flag to its
   bit 1. Whether the setting exists and the flag (default: it exists, flag 0). */
void kqg_emu_set_hyper_decode(int present, int flag);

/* The CnM engine's decoder instances: generic sub-codes (32-byte payload) that a device
   sends on its context of engine KQG_EMU_CNM_ENGINE; on any other context they are
   refused. Sub-code 46 writes KQG_EMU_CNM_WORK_AREA into a 4-byte output; 58 opens an
   instance and writes its number (1, 2, ... in order since the reset, never reused) into
   a 4-byte output; 59 closes the instance whose number is its 4-byte input (no output),
   refusing one the device has not open. Other sizes are refused. The instances a device
   leaves open are closed with it (escape 1) and counted as reclaimed. */
#define KQG_EMU_CNM_ENGINE 2
#define KQG_EMU_CNM_WORK_AREA 0x00C00000u
size_t kqg_emu_cnm_instance_count(void);            /* open now */
size_t kqg_emu_reclaimed_cnm_instance_count(void);  /* closed with their device */

/* What request 0x0a reports of a drawable: the word at +12, the rectangle at +16, the
   word at +24 (non-zero: the drawable is redirected) and the word at +28 (non-zero: no
   overlay may show it). */
typedef struct kqg_emu_drawable {
    uint32_t index;
    int16_t left, top, right, bottom;
    uint32_t word;
    uint32_t no_overlay;
} kqg_emu_drawable;

/* Make the kernel know drawable `id` (non-zero) with this description, as the X server
   does for a window's hardware drawable; replaces an earlier description. */
void kqg_emu_set_drawable(uint32_t id, const kqg_emu_drawable *drawable);

/* The display information (request 0x01): the word at +8 (non-zero: the card drives two
   heads; KQG_EMU_ANY, the default, gives the card's minor) and the X screens of the two
   heads at +24 and +28 (default 1 and 0: screen 0 is the second head). */
void kqg_emu_set_display_heads(int heads_word, uint32_t first_screen, uint32_t second_screen);

/* The shrink word requests 0x37 and 0x38 set and read (1 after a reset). */
uint32_t kqg_emu_shrink(void);

/* Opens of a card's primary surface (escape 14) not released yet. A device releases its
   open by destroying the primary's allocation handle (escape 7 with the handle listed). */
size_t kqg_emu_primary_open_count(void);

/* Kernel overlays that exist (created by request 0x24 and not yet destroyed). */
size_t kqg_emu_overlay_count(void);

/* The display geometry the kernel writes into an overlay's 148-byte descriptor when it
   creates (request 0x24) or updates (0x26) the overlay; every other byte stays as the
   driver wrote it. A unit's window is 44 bytes from byte 24 + 44 x unit. */
typedef struct kqg_emu_overlay_window {
    int32_t x_origin, y_origin;            /* +4, +8: the display on the desktop */
    int32_t x_offset, y_offset;            /* +12, +16: added to the overlay position */
    uint32_t width, height;                /* +20, +24: the visible area */
    uint32_t scaled_width, scaled_height;  /* +28, +32 */
    uint32_t scaled;                       /* +40: non-zero for a scaled display */
} kqg_emu_overlay_window;

typedef struct kqg_emu_overlay_profile {
    uint32_t display[2][3];             /* bytes 0-23: width, height, bits per pixel */
    kqg_emu_overlay_window window[2];   /* of overlay unit 0 and 1 */
    uint32_t unit_of_source[2];         /* bytes 112-119: unit of display source 0, 1 */
    uint32_t flip_word;                 /* byte 120 */
    uint32_t dual_overlay;              /* byte 124 */
    int32_t rotation;                   /* byte 132 */
} kqg_emu_overlay_profile;

/* Replaces the profile; null goes back to the default: displays 0 and 1 of 1920 x 1080 at
   32 bits per pixel, each unit's window over all of its display, unit 1 for display
   source 1, one overlay, no rotation. */
void kqg_emu_set_overlay_profile(const kqg_emu_overlay_profile *profile);
/* What request 0x27 answers for every flip (default 0; non-zero asks the driver for a
   full update). */
void kqg_emu_set_flip_answer(uint32_t answer);
/* Flips of all kernel overlays since the reset. */
size_t kqg_emu_overlay_flip_count(void);

/* The next `times` context creations (escape 3) report these sizes instead of the true
   ones: command-buffer bytes, allocation-list entries and patch-list entries. The memory
   behind stays as it is: a driver must not work in a context described so. */
void kqg_emu_misreport_context(uint32_t buffer_bytes, uint32_t allocation_entries,
                               uint32_t patch_entries, unsigned times);

/* Kernel devices (escape 0) and GPU contexts (escape 3) that exist. */
size_t kqg_emu_device_count(void);
size_t kqg_emu_gpu_context_count(void);

/* A command buffer that escape 10 submitted and the kernel accepted. The kernel refuses
   a buffer whose header length or end word is wrong, an allocation-list entry from 1 on
   that names no allocation the kernel gave the submitting device (a handle never issued,
   destroyed, or another device's; a handle a discarding lock renamed away stays valid
   until its allocation is destroyed, and the card's primary surface is always valid),
   a patch that names an entry beyond the list or lies outside the commands (entry 0 is a
   slot without allocation, whose patch may also lie right behind the last command; a
   patch's offset may lie beyond its allocation), and on
   engine 0 a copy-engine packet it cannot run (see below). Refused ones count as
   violations (kqg_emu_violation_count) and are not kept. */
typedef struct kqg_emu_submission {
    int minor;
    uint32_t context;           /* context handle */
    uint32_t engine;            /* engine index the context was created for */
    uint32_t bytes;             /* bytes of commands, the end word not included */
    uint32_t flags;             /* the flags word: bit 3 without hardware */
    uint32_t allocation_count;  /* allocation-list entries, the unused entry 0 included */
    uint32_t patch_count;
} kqg_emu_submission;

/* Entries of the allocation list and the patch list, as the kernel reads them. */
typedef struct kqg_emu_allocation_entry {
    uint32_t handle;
    uint32_t flags;
} kqg_emu_allocation_entry;

typedef struct kqg_emu_patch_entry {
    uint32_t allocation_index;
    uint32_t slot;
    uint32_t patch;
    uint32_t offset;
    uint32_t location;  /* byte offset into the buffer */
    uint32_t split_point;
} kqg_emu_patch_entry;

/* Accepted submissions since the last reset, oldest first (the last 1024 are kept). */
size_t kqg_emu_submission_count(void);
int kqg_emu_get_submission(size_t index, kqg_emu_submission *out);  /* 0, or -1 */
/* Copy at most `max` items of submission `index`: its command words followed by the
   end word, its allocation list (entry 0 included), its patch list. Each returns the
   number of items the submission has (0 past the end). */
size_t kqg_emu_get_submission_words(size_t index, uint32_t *out, size_t max);
size_t kqg_emu_get_submission_allocations(size_t index, kqg_emu_allocation_entry *out,
                                          size_t max);
size_t kqg_emu_get_submission_patches(size_t index, kqg_emu_patch_entry *out, size_t max);

/* The copy engine. Submissions on the context of engine 0 carry its packets among the
   words of the 3D and video engines: register writes (0x400 to 0x450), a start word with
   0xbdcc in its upper half, and the words behind it. The kernel reads the address
   registers 0x444 (source) and 0x44c (destination) through the patch entry at the
   address word: the allocation of its list entry at the patch's byte offset, or, for a
   destination without a patch, the kernel's own memory behind the 3D-blit block's upload
   addresses (words 0-3 and 12, see KQG_EMU_BLIT_BLOCK_WORD) and the compute-blit block's
   (words 0-2, see KQG_EMU_CSBLT_BLOCK_WORD; handle 0, recorded only). A packet it cannot
   run (a malformed one, any other address without such a patch, a rectangle outside its
   allocation or its tiles) makes the submission a refused one.
   The engine carries out copies and fills between linear surfaces and surfaces of whole
   16 KB tiles on the host memory behind the allocations, in submission order, applying
   the write mask (register 0x410) to each dword of the destination. Tiled surfaces
   sized in powers of two (surface word bit 29), element sizes without a format code,
   colour-keyed copies, elements of different sizes, fills with the option
   bit (start word bit 3: the flag fill), the primary surface and submissions without
   hardware (flags bit 3) are checked and recorded only. */
typedef enum kqg_emu_copy_kind {
    KQG_EMU_COPY_VIDEO,  /* source in video memory (start word bits 6-10 = 2) */
    KQG_EMU_COPY_HOST,   /* source data carried behind the start word (0, 11 or 12) */
    KQG_EMU_COPY_FILL    /* fill with the value of register 0x41c (15) */
} kqg_emu_copy_kind;

typedef struct kqg_emu_copy_surface {
    uint32_t handle;   /* allocation the address was patched with; 0 for host data */
    uint32_t offset;   /* byte offset into it, from the patch */
    uint32_t surface;  /* the surface word (registers 0x448 and 0x450) */
    uint32_t x, y;     /* position of the rectangle in elements and rows */
} kqg_emu_copy_surface;

typedef struct kqg_emu_copy_packet {
    uint32_t context;      /* handle of the context submitted */
    uint32_t dword;        /* position of the start word in the buffer */
    uint32_t start;        /* the start word */
    kqg_emu_copy_kind kind;
    kqg_emu_copy_surface source;       /* video copies */
    kqg_emu_copy_surface destination;
    uint32_t width, height;            /* the rectangle in elements and rows */
    uint32_t write_mask;
    uint32_t fill_value;   /* fills */
    uint32_t data_dwords;  /* host copies: the count of the data word */
    int executed;          /* 1 when carried out on memory, 0 when recorded only */
} kqg_emu_copy_packet;

/* Packets of accepted submissions since the last reset, oldest first (the last 65536). */
size_t kqg_emu_copy_packet_count(void);
int kqg_emu_get_copy_packet(size_t index, kqg_emu_copy_packet *out);  /* 0, or -1 */

/* Kernel allocations and kernel resources that exist: made by escape 6 and not yet
   destroyed by escape 7 (an allocation replaced by a rename is gone as well). */
size_t kqg_emu_allocation_count(void);
size_t kqg_emu_resource_count(void);

/* Allocations and resources that a device still held when escape 1 destroyed it, and
   that the kernel freed with it, since the last reset. A driver that releases all it
   made before destroying its device leaves both at 0. */
size_t kqg_emu_reclaimed_allocation_count(void);
size_t kqg_emu_reclaimed_resource_count(void);

/* Allocations that escape 7 destroyed since the last reset, oldest first (a resource's
   in their creation order; the last 4096 are kept): copies at most `max` handles and
   returns the number kept. */
size_t kqg_emu_get_destroyed_allocations(uint32_t *out, size_t max);

/* What the kernel keeps of an allocation. Opening a resource (escape 14) gives the
   opening device a handle of its own for the resource's first allocation: the same size,
   GPU address, memory, descriptor and private data, locks of its own, and no resource.
   The memory lives until the last handle to it is destroyed (escape 7), whichever goes
   first. The card's primary surface keeps its one handle, which every device names. */
typedef struct kqg_emu_allocation {
    uint32_t resource;     /* its kernel resource, 0 when none */
    uint32_t size;         /* bytes, the word at byte 20 of its descriptor */
    uint32_t locks;        /* locks (escape 8) not yet unlocked (escape 9) */
    uint64_t gpu_address;  /* reported as its physical address and by sub-code 44 */
    void *memory;          /* the host memory behind it; a lock hands out this address */
    unsigned char entry[40];  /* its allocation entry of escape 6, as received */
    unsigned char descriptor[160];  /* its descriptor as given at creation; escape 14 hands
                                       out the one of a resource's first allocation */
} kqg_emu_allocation;

/* 0 and the allocation of `handle`, or -1 when none exists. */
int kqg_emu_get_allocation(uint32_t handle, kqg_emu_allocation *out);
/* The private data of the escape 6 that made allocation `handle`: copies at most `max`
   bytes and returns its size (0 when none exists). Escape 6 creates 1 to 51 allocations;
   each keeps its own descriptor and the request's private data. */
size_t kqg_emu_get_allocation_private_data(uint32_t handle, void *out, size_t max);

/* The next `times` locks with the discard flag (escape 8, flags bit 7) find the GPU
   still using the allocation and give it a new handle with fresh memory. The old handle
   names nothing for escapes 7 to 9 and for kqg_emu_get_allocation any more, but the
   kernel keeps the old memory behind it for the command buffers that still name it: a
   submission may name the old handle until the allocation is destroyed. */
void kqg_emu_rename_on_discard(unsigned times);

/* The next `times` locks (escape 8) that are not renamed find the GPU still using the
   allocation. A lock whose flags carry bit 2 (do not wait) is refused with
   KQG_EMU_STATUS_GPU_BUSY and nothing else; any other lock waits for the GPU and is
   granted. A granted lock hands back the allocation's handle at +12 (the new one after a
   rename) and its memory's address at +40. */
#define KQG_EMU_STATUS_GPU_BUSY 0xC01E0102u
void kqg_emu_busy_on_lock(unsigned times);

/* The video engines' fences. The emulator does not run the VPP, VCP, CnM or 3D-decode
   commands of a submission, but completes their fences as if the engines had: it walks
   each accepted submission command by command and takes every fence write (header
   0x6404xxxx with engine code 0, 1, 4 or 20 in bits 10-14; operand: the 16-bit value in
   bits 5-20, the slot code in bits 0-4) into the slot of its card, and every sync-object
   fence (0x6C04xx01, the object's GPU identifier, the 64-bit value; the same header with
   a patched address behind it is a memory write instead) into its sync object.
   Generic sub-code 52 (a 32-byte payload {52, fence type}) answers a type's value in the
   payload's fifth word, sub-code 53 ({53, fence type}) sets it to 0. A type's slot code:
   type t < 6 has slot 16 + t, type 6 slot 0. */
#define KQG_EMU_FENCE_TYPES 7
/* The value of fence type `type` on the card of `minor` (0 for a type beyond the table),
   and a value for it (kept to 16 bits). */
uint32_t kqg_emu_fence_value(int minor, uint32_t type);
void kqg_emu_set_fence_value(int minor, uint32_t type, uint32_t value);

/* Sync objects (escapes 28 and 29) signal at once for escape 29; a sync-object fence of
   a submission sets the value an object reached. 0 and that value for the object whose
   wait handle is `handle`, or -1 when none exists. */
int kqg_emu_sync_value(uint32_t handle, uint64_t *value);

/* One object of a host wait (escape 31), which returns at once: the object's wait
   handle, the value waited for, whether the object had reached it, and how many
   submissions the kernel had accepted by then. */
typedef struct kqg_emu_sync_wait {
    uint32_t handle;
    uint32_t signalled;
    uint64_t value;
    uint64_t submissions;
} kqg_emu_sync_wait;

/* Waits since the last reset, oldest first (the last 65536 are kept). */
size_t kqg_emu_sync_wait_count(void);
int kqg_emu_get_sync_wait(size_t index, kqg_emu_sync_wait *out);  /* 0, or -1 */
/* Submissions the kernel accepted since the last reset, those no longer kept included. */
uint64_t kqg_emu_accepted_submission_count(void);

#ifdef __cplusplus
}
#endif

#endif
