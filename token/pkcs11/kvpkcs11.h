// The PKCS#11 provider of the token library: library state and frame, slot
// table and events, sessions and login, mechanism tables, the provider's
// hook block and the token adapter over the Slot API client. The C_*
// functions themselves are declared in cryptoki.h.
#pragma once

#include "cryptoki.h"
#include "kvslot.h"
#include "p11_operations.h"

#include <atomic>
#include <stdint.h>
#include <string>
#include <vector>

// ---- Vendor constants -----------------------------------------------------------
// X(name, default): the 30 vendor numbers in the order of the override
// record. The provider compares with these variables, never with literals.
// clang-format off
#define P11_VENDOR_CONSTANTS(X) \
    X(CKM_SM2_KEY_PAIR_GEN, 0x10009) \
    X(CKM_SM2_SIGN, 0x10002) \
    X(CKM_SM2_SM3_SIGN, 0x10004) \
    X(CKM_SM2_ENCRYPT, 0x10001) \
    X(CKM_SM2_ENCRYPT_ALT, 0x10003) \
    X(CKK_SM2, 0x10001) \
    X(CKA_SM2_PARAMS, 0x10001) \
    X(CKA_SM2_X, 0x10002) \
    X(CKA_SM2_Y, 0x10003) \
    X(CKA_SM2_PRIVATE_VALUE, 0x10004) \
    X(CKA_SM2_KEY_BITS, 0x10005) \
    X(CKM_SM3, 0x10005) \
    X(CKM_VC32_KEY_GEN, 0x80000010) \
    X(CKM_VC32_ECB, 0x80000011) \
    X(CKM_VC32_EXTRA, 0) \
    X(CKM_VC32_CBC, 0x80000012) \
    X(CKM_VC32_CBC_PAD, 0x80000013) \
    X(CKK_VC32, 0x80000002) \
    X(CKM_VC16_KEY_GEN, 0x80000000) \
    X(CKM_VC16_ECB, 0x80000001) \
    X(CKM_VC16_CBC_ALT, 0x80000003) \
    X(CKM_VC16_CBC, 0x80000002) \
    X(CKM_VC16_CBC_PAD, 0x8FFFFFFF) \
    X(CKK_VC16, 0x80000001) \
    X(Reserved25, 0x10006) \
    X(CKA_VENDOR_ENVELOPE_ALG, 0x10007) \
    X(Reserved27, 0) \
    X(Reserved28, 0x10008) \
    X(Reserved29, 0) \
    X(Reserved30, 0x10002)
// clang-format on

struct P11VendorConstants {
#define P11_VENDOR_FIELD(name, value) CK_ULONG name;
    P11_VENDOR_CONSTANTS(P11_VENDOR_FIELD)
#undef P11_VENDOR_FIELD
};
extern P11VendorConstants g_p11Vendor;
// The built-in values.
const P11VendorConstants &P11VendorDefaults();

// ---- Return codes -----------------------------------------------------------------
// The status of a C_* function as the caller gets it. A call whose wait (for
// its token, another program's claim of it) ended because C_Finalize came
// answers as a call after the stop does: CKR_CRYPTOKI_NOT_INITIALIZED.
CK_RV map_return_code(const char *function, CK_RV status);
// The card's answer to a read of its private storage without a login.
constexpr CK_RV P11_CARD_WANTS_LOGIN = KV_ERR_CARD_SW_BASE | 0x6982u;
struct P11Session;
// A wrong-PIN answer of the card (0xE06163Cn) becomes CKR_PIN_INCORRECT and
// is kept as the session's device error; other statuses pass unchanged.
CK_RV pin_retry_to_ckr(P11Session *session, CK_RV status);
void p11_make_uuid(char *buffer, uint32_t size);

// ---- Slots and sessions -------------------------------------------------------------
#define P11_SLOT_COUNT 32u
#define P11_SESSION_NUMBER_MAX 0xFFFEu
#define P11_OPERATION_COUNT 7u

struct P11Slot;
struct P11ObjectList;

struct P11Session {
    CK_SESSION_HANDLE handle; // (slot ID - 1) << 16 | number
    CK_FLAGS flags;
    CK_STATE state;
    CK_ULONG deviceError;
    CK_VOID_PTR application;
    CK_NOTIFY notify;
    P11ObjectList *objects; // session objects (P11SessionObject), ascending by id
    P11Slot *slot;
    uint8_t searchActive;
    CK_OBJECT_HANDLE *found; // search results
    CK_ULONG foundCount;
    CK_ULONG foundCapacity;
    CK_ULONG foundCursor;
    P11Operations operations;
    P11Session *next; // the slot's list, ascending by handle
};

struct P11Slot {
    CK_ULONG deviceSlot; // Slot API slot id; 0 until listed or bound
    CK_USER_TYPE loggedInUser;
    uint8_t *pinCache;
    CK_ULONG pinCacheLen;
    uint8_t *pinKey;
    CK_ULONG pinKeyLen;
    P11Session *sessions;
    std::atomic<CK_ULONG> event; // 0 none, 1 inserted, 2 removed
    // A removal the Slot layer reported and no call has applied yet
    // (slot_apply_removals); set without the global mutex.
    std::atomic<uint8_t> removed;
    uint8_t bound;
    uint64_t tokenNumber; // the token the sessions were opened on (token_number)
    // A call that took the slot's token waits, with the global mutex let go,
    // for another program's hold of it: the slot is that call's meanwhile.
    uint8_t callWaiting;
};

// The slot table, indexed by slot ID - 1.
P11Slot *p11_slot_table(void);
CK_RV find_slot(CK_SLOT_ID slotID, P11Slot **slot, uint32_t *index);
// Frees PIN cache and sessions (nothing is sent to the token) and zeroes the record.
void slot_teardown(P11Slot *slot);
// Drops the record without calling the token (a child after fork); with
// free, its PIN cache and sessions are freed as by slot_teardown.
void slot_forget(P11Slot *slot, bool free);
// The device-event callback: delivered wherever the Slot layer finds the
// event, also on a thread that holds a slot or waits for the global mutex,
// so it takes no lock and only marks the slot.
void slot_event_callback(uint32_t slotId, uint32_t event);
// Under the global mutex, at every call's start: the removals marked since
// drop their slots' sessions, PIN caches and applications.
void slot_apply_removals(void);
// Drops the sessions of a slot whose token is no longer the one they were
// opened on (removed, or removed and another attached) before the removal
// event reaches the slot; true when it did. The pending event stays for
// C_WaitForSlotEvent.
bool slot_drop_if_token_gone(P11Slot *slot);
// Lets the Slot layer look for tokens gone or new: a removal reaches
// slot_event_callback, whose mark drops the slot's sessions, so a call made on
// a removed token's session finds no session instead of reaching the device.
// Made without the global mutex: the tear-down of a token gone may wait for
// the token's holder.
void rescan_devices(void);
// The same, only when the hot-plug events since the last rescan say that a
// token may have gone or come (every call's check: no device is listed).
void rescan_devices_if_due(void);
CK_RV wait_slot_event(CK_SLOT_ID *slot, bool block);

CK_RV find_session(CK_SESSION_HANDLE handle, P11Slot **slot, CK_ULONG *deviceSlot, P11Session **session);
// The slot ID a session handle names, read from the handle alone; 0 for one
// no session can have.
CK_ULONG session_slot_id(CK_SESSION_HANDLE handle);
CK_RV session_state_of(CK_SESSION_HANDLE handle);
bool slot_has_session_in(const P11Slot *slot, uint32_t cls);
void slot_set_login_state(P11Slot *slot, CK_USER_TYPE user, bool loggedIn);
void session_free(P11Session *session);
// Frees the slot's sessions and its PIN cache. With `tokenGone` the objects
// their operations kept in the Slot layer are forgotten, not ended: they went
// with the token, and the caller may hold another token.
void slot_free_sessions(P11Slot *slot, bool tokenGone);
// The number a new session of the slot gets, or 0 when none is left.
uint32_t session_next_number(const P11Slot *slot);
bool session_busy(const P11Session *session);

CK_RV pin_cache_store(P11Slot *slot, const uint8_t *pin, CK_ULONG length);
CK_RV pin_cache_read(P11Slot *slot, uint8_t *buffer, CK_ULONG *length);
void pin_cache_clear(P11Slot *slot);

// ---- Library frame ----------------------------------------------------------------
bool p11_initialised(void);
// Whether the calling thread's last call ended after C_Finalize came;
// asked once, by the mapping of that call's answer.
bool p11_call_overtaken(void);
// What a C_* call holds: the token of one slot (its hold in the Slot layer),
// which is remembered so that it is released even when the session went
// away during the call, and the global mutex.
struct P11ThreadCalls;
struct P11Frame {
    P11ThreadCalls *calls = nullptr; // the calling thread's, once the call began
    bool takingToken = false;        // counted among the calls C_Finalize lets end first
    bool slotHeld = false;
    CK_ULONG lockedSlot = 0;
    CK_RV taken = CKR_OK; // the take of the token
    bool listing = false; // the call reads only what a listing shows of its slot
    bool mutexHeld = false;
    CK_ULONG reachableBefore = 0;
};
// A call takes what it needs in the library's order of locks (kvslot.h):
// the rescan due, then its token, then the global mutex. A thread that holds
// the mutex waits for no token (a slot's gate, its named mutex): every wait
// for a token, for another thread's hold or another program's, is made
// before the mutex, or with the mutex let go (the device claim of the hold's
// first card command, p11_call_reach_if_waiting), so the wait for the mutex
// always ends. Under the mutex the call reaches only the token it took
// (p11_may_reach). The waits end once C_Finalize comes: the call answers
// CKR_CRYPTOKI_NOT_INITIALIZED.
//
// enter_library takes the mutex and, with lockSlot, first the token of the
// session's slot. A call given a session (any session > 0, or lockSlot)
// then finds it again under the mutex: it answers CKR_SESSION_HANDLE_INVALID,
// holding nothing, when the session is not there or its token has gone
// (closed or pulled while the call waited), else the failure of the take.
CK_RV enter_library(bool lockSlot, CK_SESSION_HANDLE session, P11Frame *frame);
// A call given a slot ID: the token of that slot, then the mutex. When the
// token cannot be taken (the slot holds none) the call runs without it, and
// under the mutex finds the slot without a token.
CK_RV enter_slot(CK_SLOT_ID slotID, P11Frame *frame);
// The calls that read only what a listing shows of a slot (its information,
// its token's) take its token with frame->listing set, or by these: a token
// another program held when this program met it is only tried, never waited
// for; while that program holds it the call finds the slot without a token.
CK_RV enter_slot_listed(CK_SLOT_ID slotID, P11Frame *frame);
// The two steps of both, for a call with work of its own before the mutex
// (a rescan, the slot list): the stop mark and the rescan due; then the
// token of slot (0: none) and the mutex, and the removals marked since. Each
// answers CKR_CRYPTOKI_NOT_INITIALIZED holding nothing; after the first, a
// call that does not take the second leaves the library.
CK_RV p11_call_begin(P11Frame *frame);
CK_RV p11_call_take(P11Frame *frame, CK_ULONG slot);
// Under the mutex, a call that finds it must reach the token of slot after
// all (a first session, the last session's close): lets go of the mutex,
// takes the token, then the mutex again, as p11_call_take. What the call
// found before (a session, a slot's sessions) may have changed meanwhile:
// it looks again. A call inside another of the thread's calls takes the
// token under the mutex that call holds.
CK_RV p11_call_reach(P11Frame *frame, CK_ULONG slot);
// A call that holds its token and waits for another program's hold of it
// (its first card command, a step back after a dialog) lets the mutex go
// meanwhile: its program's calls on other tokens and those that name none go
// on. Under the mutex, a call given that slot or one of its sessions without
// its token reaches the token first (p11_call_reach), and so waits for the
// waiting call; so do enter_library's calls given a session. CKR_OK when
// the slot has no call waiting.
CK_RV p11_call_reach_if_waiting(P11Frame *frame, CK_ULONG slot);
void leave_library(P11Frame *frame);
// Whether the calling thread may reach the token of a slot: not while it
// holds the global mutex for a call that did not take that token first.
bool p11_may_reach(CK_ULONG slot);
// C_WaitForSlotEvent's polls run without the mutex; C_Finalize waits for
// them. A poller's waits for a token end when C_Finalize comes.
uint32_t p11_poller_enter(void);
void p11_poller_leave(void);
// The global mutex alone (event reports).
void p11_lock(void);
void p11_unlock(void);

// ---- Mechanisms ----------------------------------------------------------------------
struct P11MechanismRow {
    CK_MECHANISM_TYPE type;
    CK_MECHANISM_INFO info;
};
#define P11_STANDARD_MECHANISM_COUNT 46u
#define P11_VENDOR_MECHANISM_COUNT 15u
const P11MechanismRow *p11_standard_mechanisms(void);
const P11MechanismRow *p11_vendor_mechanisms(void);
void fill_vendor_mechanisms(void);
uint32_t vendor_mechanism_count(void);
bool mechanism_is_vendor(CK_MECHANISM_TYPE type);

// ---- Hook block ------------------------------------------------------------------------
// The token initialisation request of C_InitToken.
struct P11InitTokenRequest {
    const uint8_t *pin;
    uint8_t pinLen;
    uint8_t label[32];
};

typedef KvResult (*PFN_P11HookCheckOpKind1)(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t keySpec,
                                            uint32_t keyUse, uint32_t *code);
typedef KvResult (*PFN_P11HookCheckOp)(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t keySpec);
typedef KvResult (*PFN_P11HookCheckSignOp)(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t keySpec,
                                           uint32_t hashAlg, uint32_t hash);
typedef KvResult (*PFN_P11HookMapReturn)(const char *function, CK_RV status, CK_RV *out);
typedef KvResult (*PFN_P11HookInitToken)(uint32_t slot, const P11InitTokenRequest *request,
                                         BlkInitTokenParamTag *param);
typedef KvResult (*PFN_P11HookLogin)(uint32_t slot, uint32_t app, uint32_t pinType, const uint8_t *pin,
                                     uint8_t length);
typedef KvResult (*PFN_P11HookImportRsaKey)(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t keyAlg,
                                            uint32_t keySpec, uint32_t flags, const uint8_t *envelope,
                                            uint32_t length);
typedef KvResult (*PFN_P11HookSign)(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t keySpec,
                                    uint32_t hashAlg, uint32_t hash, uint8_t *signature, uint32_t *length);
typedef KvResult (*PFN_P11HookMapUserType)(uint32_t slot, CK_USER_TYPE user, uint32_t *pinType);
typedef KvResult (*PFN_P11HookVendorOverride)(uint32_t *record);
typedef KvResult (*PFN_P11HookForward)(void);

// The provider's hook block: a size word and 24 optional entries.
struct BlkP11HookTag {
    uint64_t u8Size; // 200
    void *P11HookConvertName;
    void *P11HookCheckOpKind1;
    void *P11HookCheckOpKind2;
    void *P11HookCheckOpKind8;
    void *P11HookCheckSignOp;
    void *pReturnCodeOverride;
    void *P11HookInitToken;
    void *P11HookStoreWrite;
    void *P11HookStoreRead;
    void *P11HookStoreFind;
    void *pEntry11;
    void *P11HookStoreCompare;
    void *pUserTypeMapping;
    void *pEntry14;
    void *pEntry15;
    void *pEntry16;
    void *pEntry17;
    void *pEntry18;
    void *pEntry19;
    void *P11HookLogin;
    void *P11HookImportRsaKey;
    void *P11HookSign;
    void *pVendorOverride;
    void *pEntry24;
};
static_assert(sizeof(BlkP11HookTag) == 200, "PKCS#11 hook block size");
extern const BlkP11HookTag g_blkP11Hook;

#define P11_HOOK_INIT_TOKEN 7u
#define P11_HOOK_RETURN_OVERRIDE 6u
#define P11_HOOK_USER_TYPE 13u
#define P11_HOOK_LOGIN 20u
#define P11_HOOK_VENDOR_OVERRIDE 23u
#define P11_HOOK_CHECK_SIGN 5u
#define P11_HOOK_CONVERT_NAME 1u
#define P11_HOOK_STORE_WRITE 8u
#define P11_HOOK_STORE_READ 9u
#define P11_HOOK_STORE_FIND 10u
#define P11_HOOK_STORE_COMPARE 12u

// Token-state answer: the user PIN must be changed first.
#define P11_PIN_MUST_CHANGE 0x60606001u
#define P11_PIN_MUST_CHANGE_CKR 0x00080000ul

KvResult p11_check_operation(uint32_t slot, uint32_t app, uint32_t kind);
KvResult p11_pin_change_required(uint32_t slot, uint32_t app, uint32_t kind);
// CKA_ID of a container object: the name, then "#1" (key spec 2) or "#2" (1).
KvResult P11HookConvertName(const char *name, uint32_t keySpec, uint8_t *out, uint32_t *length);
KvResult P11HookCheckOpKind1(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t keySpec, uint32_t keyUse,
                             uint32_t *code);
KvResult P11HookCheckOpKind2(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t keySpec);
KvResult P11HookCheckOpKind8(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t keySpec);
KvResult P11HookCheckSignOp(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t keySpec, uint32_t hashAlg,
                            uint32_t hash);
KvResult P11HookInitToken(uint32_t slot, const P11InitTokenRequest *request, BlkInitTokenParamTag *param);
// Entries 8 and 9: container_for_object; 10: find_container_by_label;
// 12: check_key_pair_templates.
KvResult P11HookStoreWrite(uint32_t app, const uint8_t *flat, CK_ULONG size, uint32_t *cnt,
                           uint32_t *keySpec);
KvResult P11HookStoreRead(uint32_t app, const uint8_t *flat, CK_ULONG size, uint32_t *cnt, uint32_t *keySpec);
KvResult P11HookStoreFind(uint32_t app, const uint8_t *flat, CK_ULONG size, uint32_t *cnt);
KvResult P11HookStoreCompare(const uint8_t *pub, CK_ULONG pubSize, const uint8_t *pri, CK_ULONG priSize);
KvResult P11HookLogin(uint32_t slot, uint32_t app, uint32_t pinType, const uint8_t *pin, uint8_t length);
KvResult P11HookImportRsaKey(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t keyAlg, uint32_t keySpec,
                             uint32_t flags, const uint8_t *envelope, uint32_t length);
KvResult P11HookSign(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t keySpec, uint32_t hashAlg,
                     uint32_t hash, uint8_t *signature, uint32_t *length);

// The parts of a type-2 key envelope; pointers into the envelope.
struct P11Envelope {
    uint32_t sessionKeyAlg;
    const uint8_t *sessionKey;
    uint32_t sessionKeyLen;
    const uint8_t *keyBlock; // for SM2 without the public point
    uint32_t keyBlockLen;
    const uint8_t *publicPoint; // SM2: x || y, else NULL
    uint32_t sizeCode;
};
// Checks the layout of a type-2 envelope; a CK_RV on failure.
CK_RV p11_parse_envelope(const uint8_t *envelope, uint64_t length, P11Envelope *out);

// ---- Token adapter ---------------------------------------------------------------------
#define P11_TOKEN_TYPE1 1u
#define P11_TOKEN_TYPE2 2u

KvResult token_adapter_start(void);
KvResult token_adapter_stop(void);
// Drops the adapter's state without calling the token (a child after fork);
// with free, its lists are freed.
void token_adapter_forget(bool free);
KvResult register_slot_events(SlotEventCallback callback);
KvResult token_lock(uint32_t slot, uint32_t *flag);
KvResult token_unlock(uint32_t slot, uint32_t flag);
KvResult device_lock(CK_ULONG slot);
// The take of a call that reads only what a listing shows of the slot.
KvResult device_lock_listed(CK_ULONG slot);
KvResult device_unlock(CK_ULONG slot);
// Always hands XSlotList room for 32 ids, then clips to *count.
KvResult token_list_slots(uint32_t presentOnly, CK_SLOT_ID *ids, CK_ULONG *count);
KvResult token_check_slot(uint32_t slot);
KvResult token_get_library_info(CK_INFO *info);
KvResult token_get_slot_info(uint32_t slot, CK_SLOT_INFO *info);
// True for the Slot API's answers that say the slot holds no device.
bool token_slot_empty(KvResult status);
// Whether the slot holds a token (the slot record's present flag).
bool token_present(uint32_t slot);
// Whether the Slot layer may find a token gone or new since its last rescan.
bool token_rescan_due(void);
// The number of the token attached in a slot: 0 while none is, another
// number for every token attached.
uint64_t token_number(uint32_t slot);
KvResult token_get_token_info(uint32_t slot, CK_TOKEN_INFO *info);
KvResult token_set_label(uint32_t slot, CK_ULONG selector, const char *text, CK_ULONG length);
KvResult token_init_token(uint32_t slot, const P11InitTokenRequest *request);
KvResult token_verify_so_pin(uint32_t slot, const uint8_t *pin, uint8_t length);
KvResult token_init_pin(uint32_t slot, const uint8_t *soPin, uint8_t soLen, const uint8_t *pin,
                        uint8_t pinLen);
KvResult map_user_type(uint32_t slot, CK_USER_TYPE user, uint32_t *pinType, char *name, uint32_t *nameLen);
KvResult check_login_user_type(uint32_t slot, CK_USER_TYPE user, uint32_t *type);
KvResult token_login(uint32_t slot, const uint8_t *pin, CK_ULONG length, CK_USER_TYPE user);
KvResult token_set_pin(uint32_t slot, CK_USER_TYPE user, const uint8_t *oldPin, CK_ULONG oldLen,
                       const uint8_t *newPin, CK_ULONG newLen);
KvResult token_gen_random(uint32_t slot, uint8_t *buffer, uint32_t length);
// Ends the token's login: the PIN the Slot layer cached for the provider's
// application is forgotten and a type-2 card's verified state ended.
KvResult token_logout(uint32_t slot);
KvResult token_forget_slot(uint32_t slot);
KvResult open_token_application(uint32_t slot, const char *name, uint32_t *app);
KvResult close_slot_applications(uint32_t slot);
// Whether the provider has applications of the slot's token open.
bool token_has_applications(uint32_t slot);
KvResult forget_slot_applications(uint32_t slot);
KvResult close_all_applications(void);
// The application name of the provider's objects (the product profile's).
KvResult p11_application_name(char *name, uint32_t size);
// The product profile, or NULL (with *status the hook's failure or
// CKR_GENERAL_ERROR).
ProductProfile *p11_profile(KvResult *status);
// Copies text into a blank-filled field; a text longer than the field
// leaves it all zero bytes.
void p11_pad_text(uint8_t *field, uint32_t size, const void *text, uint32_t length);

// ---- Attribute lists and objects ---------------------------------------------------------
// A doubly linked list known by its first node.
struct P11ObjectList {
    P11ObjectList *prev;
    P11ObjectList *next;
    void *item;
};
// 0 when key equals the item's first 64-bit word, -1 when smaller, 1 when larger.
typedef int (*P11ListCompare)(const void *key, const void *item);
typedef void (*P11ItemFree)(void *item);
int list_compare_u64(const void *key, const void *item);
P11ObjectList *list_find(P11ObjectList *first, const void *key, P11ListCompare compare);
// The new first node, or NULL on allocation failure (the list unchanged).
// Without a comparator the item goes to the front; with one it goes after
// every item that compares less or equal.
P11ObjectList *list_insert(P11ObjectList *first, void *item, P11ListCompare compare);
// Unlinks and frees the node (destroying its item); the list's new first node.
P11ObjectList *list_unlink(P11ObjectList *node, P11ItemFree destroy);
void list_free(P11ObjectList *first, P11ItemFree destroy);

// One heap block: the header, then the value bytes (value is NULL when the
// length is 0). Freeing wipes the value: keys travel in these blocks.
struct P11Attribute {
    uint64_t type;
    uint8_t *value;
    uint64_t length;
};
// An object: the holder of an attribute list, at most one attribute per type.
struct P11Object {
    P11ObjectList *first;
};

// Why an attribute is being set.
#define P11_KIND_COPY 1u
#define P11_KIND_CREATE 2u
#define P11_KIND_GENERATE 4u
#define P11_KIND_SET 8u
#define P11_KIND_OTHER 16u
#define P11_KIND_UNWRAP 32u

// A type of the attribute-type filter of the number-valued attributes.
bool attr_is_number(CK_ATTRIBUTE_TYPE type);
bool attr_known_type(CK_ATTRIBUTE_TYPE type);
P11Attribute *attr_new(CK_ATTRIBUTE_TYPE type, const void *value, CK_ULONG length);
void attr_free(void *attribute);
P11Object *object_new(void);
P11Attribute *attr_find(const P11Object *object, CK_ATTRIBUTE_TYPE type);
// Replaces an attribute of the same type; the object takes the attribute
// (also on failure, when it is freed).
CK_RV attr_put(P11Object *object, P11Attribute *attribute);
CK_RV attr_put_value(P11Object *object, CK_ATTRIBUTE_TYPE type, const void *value, CK_ULONG length);
CK_RV attr_put_bool(P11Object *object, CK_ATTRIBUTE_TYPE type, bool value);
CK_RV attr_put_ulong(P11Object *object, CK_ATTRIBUTE_TYPE type, CK_ULONG value);
CK_RV attr_add_template(P11Object *object, const CK_ATTRIBUTE *entries, CK_ULONG count);
CK_RV attr_list_copy(P11Object *destination, const P11Object *source);
// Moves every attribute of source into destination and frees source.
CK_RV attr_merge(P11Object *destination, P11Object *source);
void attr_remove_equal(const P11Object *reference, P11Object *object);
bool attr_class_and_type(const P11Object *object, CK_ULONG *cls, CK_ULONG *subtype);
CK_RV template_class_and_type(const CK_ATTRIBUTE *entries, CK_ULONG count, CK_ULONG *cls, CK_ULONG *subtype);
void search_class_and_type(const CK_ATTRIBUTE *entries, CK_ULONG count, CK_ULONG *cls, CK_ULONG *subtype);
CK_ULONG attr_list_size(const P11Object *object);
uint8_t attr_bool(const P11Object *object, CK_ATTRIBUTE_TYPE type);
bool object_is_token(const P11Object *object);
bool object_is_private(const P11Object *object);
bool object_is_modifiable(const P11Object *object);
void attr_list_free(P11Object *object);
// The attributes as callers see them. A made-up attribute lives in the
// room its reader gives: flags and numbers fit.
struct P11AttributeRoom {
    P11Attribute attribute;
    uint8_t bytes[sizeof(CK_ULONG)];
};
// The attribute C_GetAttributeValue gives and the search matches: the
// stored one, unless the token makes another value true (its private keys
// never leave it), or else one the class and key type give every key; NULL
// when the object has none.
const P11Attribute *attr_as_read(const P11Object *object, CK_ATTRIBUTE_TYPE type, P11AttributeRoom *room);
// Whether C_GetAttributeValue may reveal the attribute (sensitive keys hide
// their secret values, a key without CKA_SENSITIVE everything).
bool attr_readable(const P11Object *object, CK_ATTRIBUTE_TYPE type);
// A flag as read is true.
bool attr_read_true(const P11Object *object, CK_ATTRIBUTE_TYPE type);
// Every entry of the template is readable and read gives its value.
bool attr_template_matches(const CK_ATTRIBUTE *entries, CK_ULONG count, const P11Object *object);
// A number attribute's value (4 or 8 bytes); false for other lengths.
bool attr_ulong(const P11Attribute *attribute, CK_ULONG *value);

// Building objects from templates.
CK_RV attr_common_rule(const P11Attribute *attribute, uint32_t kind);
CK_RV object_defaults(P11Object *object, CK_ULONG cls, CK_ULONG subtype, uint32_t kind);
// Checks every attribute of the list; key validators may strip leading
// zeros of a value and add CKA_NEVER_EXTRACTABLE.
CK_RV attr_validate(P11Object *object, CK_ULONG cls, CK_ULONG subtype, uint32_t kind);
CK_RV template_complete(const P11Object *object, CK_ULONG cls, CK_ULONG subtype, uint32_t kind);
CK_RV object_from_template(const CK_ATTRIBUTE *entries, CK_ULONG count, uint32_t kind, CK_ULONG cls,
                           CK_ULONG subtype, P11Object **out);
CK_RV object_copy_with_template(const CK_ATTRIBUTE *entries, CK_ULONG count, const P11Object *source,
                                P11Object **out);
// The rows of the key classes; CKR_ATTRIBUTE_VALUE_INVALID for a class or
// key type without rows.
CK_RV key_defaults(P11Object *object, CK_ULONG cls, CK_ULONG keyType, uint32_t kind);
CK_RV key_validate(P11Object *object, P11Attribute *attribute, CK_ULONG cls, CK_ULONG keyType, uint32_t kind);
CK_RV key_complete(const P11Object *object, CK_ULONG cls, CK_ULONG keyType, uint32_t kind);
// Whether a sensitive key of this class and type may reveal the attribute.
bool p11_sensitive_attr(CK_ULONG cls, CK_ULONG keyType, CK_ATTRIBUTE_TYPE type);
bool des_odd_parity(uint8_t byte);

// The flat form of an object: records {u32 type, u32 length, value}, numbers
// little-endian; number-valued attributes as 4 bytes. The buffer is the
// caller's (KvMemFree).
CK_RV list_to_flat(const P11Object *object, uint8_t **buffer, CK_ULONG *size);
CK_RV flat_to_list(const uint8_t *buffer, CK_ULONG size, P11Object **out);

// ---- Object store ---------------------------------------------------------------------
#define P11_SESSION_OBJECT_BIT 0x80000000ul
#define P11_SESSION_OBJECT_ID_MAX 0xFFFEul
// The most a token object's flat form holds: the object functions read no
// more, so no data object or secret key longer than this is stored.
#define P11_TOKEN_OBJECT_ROOM 32768ul

// A session object: its id first (the list's comparator reads it).
struct P11SessionObject {
    uint64_t id;
    P11Object *holder;
};
bool is_session_object_handle(CK_OBJECT_HANDLE handle);
// Only the user's sessions see private objects (CKA_PRIVATE true).
bool session_sees_private(const P11Session *session);
// The object of a handle: a session object stays its session's (*owned
// false, *owner its session); a token object is read into a new holder the
// caller frees (*owned true).
CK_RV object_lookup(P11Session *session, CK_ULONG deviceSlot, CK_OBJECT_HANDLE handle, P11Object **object,
                    bool *owned, P11Session **owner);
// Stores a new object by CKA_TOKEN, CKA_PRIVATE and the session state; the
// store takes the holder on success (a token object's holder is freed).
CK_RV object_store(P11Session *session, CK_ULONG deviceSlot, P11Object *holder, CK_ULONG cls,
                   CK_OBJECT_HANDLE *handle);
// Removes and frees one session object of its owning session.
void session_object_destroy(P11Session *owner, CK_OBJECT_HANDLE handle);
void session_objects_free(P11Session *session);
// Drops the private session objects of every session of the slot (logout).
void slot_drop_private_objects(P11Slot *slot);
CK_RV search_push(P11Session *session, CK_OBJECT_HANDLE handle);
void search_end(P11Session *session);

// Token objects (the token storage): data objects and secret keys in the
// provider's application, container keys and certificates in its containers.
CK_RV token_create_object(CK_ULONG deviceSlot, CK_ULONG cls, const uint8_t *flat, CK_ULONG size,
                          CK_OBJECT_HANDLE *handle);
// The class a token object's handle carries, without a card command.
CK_RV token_object_class(CK_ULONG deviceSlot, CK_OBJECT_HANDLE handle, CK_ULONG *cls);
CK_RV token_read_object(CK_ULONG deviceSlot, CK_OBJECT_HANDLE handle, uint8_t *buffer, CK_ULONG *size);
CK_RV token_write_object(CK_ULONG deviceSlot, CK_OBJECT_HANDLE handle, const uint8_t *flat, CK_ULONG size);
CK_RV token_destroy_object(CK_ULONG deviceSlot, CK_OBJECT_HANDLE handle);
// The handles of the class filter in search order, read from the token once;
// the list grows with the objects, without a cap.
CK_RV find_token_objects(CK_ULONG deviceSlot, CK_ULONG cls, std::vector<CK_OBJECT_HANDLE> *found);
// Lookups in a stored flat list (first record of the type); a malformed
// list or a missing record answers CKR_FUNCTION_FAILED.
KvResult find_attribute(const uint8_t *list, CK_ULONG length, CK_ATTRIBUTE_TYPE type, const uint8_t **value,
                        CK_ULONG *valueLength);
KvResult get_attribute_value(const uint8_t *list, CK_ULONG length, CK_ATTRIBUTE_TYPE type, void *buffer,
                             CK_ULONG *size);
// Type-1 tokens: the class in the top byte; type-2 tokens: the object id.
CK_OBJECT_HANDLE make_object_handle(uint32_t tokenType, uint32_t objectId, CK_ULONG cls);
// Handles of replaced token objects: a replace stores the new content under
// a new handle, and this process keeps the handle it gave out. The stored
// handle of one given out; the handle to give out for a stored one (a
// made-up one when its own is given to another object); a replace moved the
// object of a given handle; a given handle's object is gone; all forgotten.
CK_OBJECT_HANDLE alias_stored_handle(CK_ULONG slot, CK_OBJECT_HANDLE given);
CK_OBJECT_HANDLE alias_given_handle(CK_ULONG slot, CK_OBJECT_HANDLE stored);
void alias_moved(CK_ULONG slot, CK_OBJECT_HANDLE given, CK_OBJECT_HANDLE stored);
void alias_forget(CK_ULONG slot, CK_OBJECT_HANDLE given);
void alias_clear(void);
// Whether a handle is of the made-up kind (no stored object has one).
bool alias_made_up(CK_OBJECT_HANDLE handle);
// A new made-up handle for a stored one, given out from now on in its
// place; one made up for it before names nothing any more.
CK_OBJECT_HANDLE alias_made_up_for(CK_ULONG slot, CK_OBJECT_HANDLE stored);
// The containers that container-object handles were given for, by name: the
// handle to give out for a stored one of the named container (a made-up one
// when the stored one was given for another container before); whether the
// container a handle was given for is still the one the Slot container
// handle names, looked up by name on the token (CKR_OBJECT_HANDLE_INVALID
// when not; a handle given for no name passes); the name a handle was given
// for, which a read checks (false for none); a destroyed object's handle
// forgotten; all forgotten.
CK_OBJECT_HANDLE container_handle_given(CK_ULONG slot, CK_OBJECT_HANDLE stored, const char *container);
KvResult container_handle_check(CK_ULONG slot, CK_OBJECT_HANDLE given, uint32_t app, uint32_t cnt);
bool container_handle_name(CK_ULONG slot, CK_OBJECT_HANDLE given, std::string *container);
void container_handle_forget(CK_ULONG slot, CK_OBJECT_HANDLE given);
void container_handles_clear(void);
// Whether a status says that the token holds no such object (a card file or
// volume entry not found).
bool token_object_gone(KvResult status);
// The same for a container's key or certificate, which a type-2 card also
// answers with its referenced-data-not-found status, the type-1 volume with
// the container record no longer in use.
bool container_object_gone(KvResult status);

// ---- Container objects -------------------------------------------------------------------
// Key spec 2 is a container's signature pair, 1 its exchange pair; 0 names a
// certificate kept in the two files name + "Cert0" / name + "CertA0".
KvResult key_spec_of_id(const uint8_t *flat, CK_ULONG size, uint32_t *keySpec);
KvResult container_for_object(uint32_t app, const uint8_t *flat, CK_ULONG size, uint32_t *cnt,
                              uint32_t *keySpec);
KvResult find_container_by_label(uint32_t app, const uint8_t *flat, CK_ULONG size, uint32_t *cnt);
KvResult check_key_pair_templates(const uint8_t *pub, CK_ULONG pubSize, const uint8_t *pri, CK_ULONG priSize);
KvResult cnt_key_state(const BlkCntInfoTag *info, uint32_t keySpec, CK_ULONG cls, bool *present,
                       bool *stored);
bool container_slot_used(uint32_t cnt, CK_ULONG cls, uint32_t keySpec);
// 1 both uses, 2 encryption only, 3 signature only.
KvResult key_usage_of_spec(uint32_t cnt, const BlkCntInfoTag *info, uint32_t keySpec, uint32_t *usage);
// Mode 1 certificates, 2 public keys, 3 private keys: secret values and
// (mode 2) the key material are left out of a stored list.
KvResult strip_private_attributes(uint8_t *out, CK_ULONG *outSize, const uint8_t *list, CK_ULONG size,
                                  uint32_t mode);
// Writes the stored object of a container key or certificate whole (made
// when there is none) as one change a cut leaves whole or not at all.
KvResult write_stored_object(uint32_t app, uint32_t kind, uint32_t id, const uint8_t *list, CK_ULONG size);
KvResult container_object_handle(uint32_t tokenType, uint32_t keySpec, uint32_t cnt, CK_ULONG cls,
                                 CK_OBJECT_HANDLE *handle);
// The handle to give out for a container object, named by its container.
KvResult give_container_handle(uint32_t slot, uint32_t tokenType, uint32_t keySpec, uint32_t cnt,
                               CK_ULONG cls, CK_OBJECT_HANDLE *handle);
// The reads of a container's objects; kept, when given, is the name of the
// container the handle was given for: another container in its place
// answers CKR_OBJECT_HANDLE_INVALID.
KvResult read_container_cert(uint32_t app, uint32_t cnt, uint32_t keySpec, const char *kept, uint8_t *out,
                             CK_ULONG *size);
KvResult read_container_public_key(uint32_t app, uint32_t cnt, uint32_t keySpec, const char *kept,
                                   uint8_t *out, CK_ULONG *size);
KvResult read_container_private_key(uint32_t app, uint32_t cnt, uint32_t keySpec, const char *kept,
                                    uint8_t *out, CK_ULONG *size);
KvResult read_cert_files(uint32_t app, uint32_t cnt, const char *kept, uint8_t *out, CK_ULONG *size);
KvResult write_container_cert(uint32_t app, uint32_t cnt, uint32_t keySpec, const uint8_t *flat,
                              CK_ULONG size, bool replace);
KvResult write_container_public_key(uint32_t app, uint32_t cnt, uint32_t keySpec, const uint8_t *flat,
                                    CK_ULONG size);
KvResult write_cert_files(uint32_t app, uint32_t cnt, const uint8_t *flat, CK_ULONG size, bool replace);
// Replaces only the stored private-key object (the container's key stays).
KvResult replace_private_key_object(uint32_t app, uint32_t cnt, uint32_t keySpec, const uint8_t *flat,
                                    CK_ULONG size);
KvResult delete_container_if_empty(uint32_t cnt);
// A key pair generated on the token (CKK_RSA or CKK_SM2) into the container
// and key spec the templates name, with its stored objects; the handles of
// both. The C_GenerateKeyPair frame calls it for CKA_TOKEN true.
KvResult generate_token_key_pair(CK_ULONG keyType, CK_ULONG deviceSlot, const uint8_t *pub, CK_ULONG pubSize,
                                 const uint8_t *pri, CK_ULONG priSize, CK_OBJECT_HANDLE *pubHandle,
                                 CK_OBJECT_HANDLE *priHandle);
// The user PIN for a private-key import: from the PIN cache, or asked.
KvResult verify_pin_for_import(uint32_t app);
KvResult import_private_key(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t keySpec, const uint8_t *flat,
                            CK_ULONG size, bool replace);
// A wrapped key pair imported into key spec 1 of the container the
// template's label names, unwrapped by the key pair of the unwrapping key
// (0: the token's own); the new private key's handle.
KvResult token_unwrap_key(CK_ULONG deviceSlot, CK_ULONG keyType, CK_OBJECT_HANDLE unwrappingKey,
                          const uint8_t *flat, CK_ULONG size, const uint8_t *wrapped, CK_ULONG length,
                          CK_OBJECT_HANDLE *handle);
// The stored objects of a key pair just imported into key spec 1.
KvResult store_unwrapped_key_objects(uint32_t slot, uint32_t tokenType, uint32_t app, uint32_t cnt,
                                     CK_ULONG keyType, const uint8_t *flat, CK_ULONG size,
                                     CK_OBJECT_HANDLE *handle);
// The key material of a private-key list: RSA-1024/2048/4096 or SM2, each
// value no longer than its field.
KvResult private_key_from_attributes(const uint8_t *flat, CK_ULONG size, BlkAsymKeyTag *key);

// ---- Key management ------------------------------------------------------------------------
CK_RV p11_generate_key(P11Session *session, CK_ULONG deviceSlot, const CK_MECHANISM *mechanism,
                       const CK_ATTRIBUTE *entries, CK_ULONG count, CK_OBJECT_HANDLE *handle);
CK_RV p11_generate_key_pair(P11Session *session, CK_ULONG deviceSlot, const CK_MECHANISM *mechanism,
                            const CK_ATTRIBUTE *pubEntries, CK_ULONG pubCount, const CK_ATTRIBUTE *priEntries,
                            CK_ULONG priCount, CK_OBJECT_HANDLE *pubHandle, CK_OBJECT_HANDLE *priHandle);
CK_RV p11_wrap_key(P11Session *session, CK_ULONG deviceSlot, const CK_MECHANISM *mechanism,
                   CK_OBJECT_HANDLE wrapping, CK_OBJECT_HANDLE key, uint8_t *out, CK_ULONG *outLen);
CK_RV p11_unwrap_key(P11Session *session, CK_ULONG deviceSlot, const CK_MECHANISM *mechanism,
                     CK_OBJECT_HANDLE unwrapping, const uint8_t *wrapped, CK_ULONG wrappedLen,
                     const CK_ATTRIBUTE *entries, CK_ULONG count, CK_OBJECT_HANDLE *handle);
CK_RV p11_derive_key(void);
// The container branches of the token-object operations.
KvResult create_container_object(uint32_t slot, uint32_t tokenType, uint32_t app, CK_ULONG cls,
                                 const uint8_t *flat, CK_ULONG size, CK_OBJECT_HANDLE *handle);
KvResult read_container_object(uint32_t app, uint32_t cnt, uint32_t keySpec, CK_ULONG cls, const char *kept,
                               uint8_t *out, CK_ULONG *size);
KvResult replace_container_object(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t keySpec, CK_ULONG cls,
                                  const uint8_t *flat, CK_ULONG size);
KvResult destroy_container_object(uint32_t app, uint32_t cnt, uint32_t keySpec, CK_ULONG cls);
// Search: every present or stored key and certificate of the application's
// containers in the fixed order (the containers listed once, with their
// names, for the next step), and the two-file certificates, found in the
// application's list of file names.
struct P11ListedContainer {
    uint32_t handle;
    std::string name;
};
KvResult find_container_objects(uint32_t slot, uint32_t tokenType, uint32_t app,
                                std::vector<P11ListedContainer> *containers,
                                std::vector<CK_OBJECT_HANDLE> *found);
void find_cert_files(uint32_t slot, uint32_t tokenType, uint32_t app,
                     const std::vector<P11ListedContainer> &containers, std::vector<CK_OBJECT_HANDLE> *found);

// Container templates: the template array serialised into the flat form
// (no buffer: the size only; a short one: CKR_BUFFER_TOO_SMALL and the size).
KvResult set_template_value(CK_ATTRIBUTE *entries, CK_ULONG count, CK_ATTRIBUTE_TYPE type, const void *value,
                            CK_ULONG length);
KvResult serialize_template(const CK_ATTRIBUTE *entries, CK_ULONG count, uint8_t *out, CK_ULONG *length);
KvResult build_data_object(const char *name, const uint8_t *value, CK_ULONG valueLength, bool isPrivate,
                           uint8_t *out, CK_ULONG *length);
// usage 1 both, 2 encryption only, 3 signature only; RSA public keys also
// carry CKA_MODULUS_BITS as a twelfth entry.
KvResult build_sm2_private_key(uint32_t usage, uint32_t keySpec, const char *name, const BlkAsymKeyTag *key,
                               uint8_t *out, CK_ULONG *length);
KvResult build_rsa_private_key(uint32_t usage, uint32_t keySpec, const char *name, const BlkAsymKeyTag *key,
                               uint8_t *out, CK_ULONG *length);
KvResult build_sm2_public_key(uint32_t usage, uint32_t keySpec, const char *name, const BlkAsymKeyTag *key,
                              uint8_t *out, CK_ULONG *length);
KvResult build_rsa_public_key(uint32_t usage, uint32_t keySpec, const char *name, const BlkAsymKeyTag *key,
                              uint8_t *out, CK_ULONG *length);
KvResult build_certificate_object(uint32_t keySpec, const char *name, const uint8_t *cert,
                                  uint32_t certLength, CK_ULONG certType, uint8_t *out, CK_ULONG *length);
// The public-key records appended to stored objects: SM2 80 bytes, RSA
// 16 + modulus + exponent lengths.
CK_ULONG public_records_size(const BlkAsymKeyTag *key);
void append_sm2_public(const BlkAsymKeyTag *key, uint8_t *out);
void append_rsa_public(const BlkAsymKeyTag *key, uint8_t *out);

// ---- RSA private key encoding --------------------------------------------------------------
// One DER element {tag, length in 1-4 bytes, content}; content over
// 0xFFFFFF bytes: CKR_FUNCTION_FAILED.
CK_RV der_put_tlv(uint8_t tag, const uint8_t *content, CK_ULONG length, std::vector<uint8_t> *out);
// The PKCS#8 PrivateKeyInfo of an RSA key object's eight CRT attributes
// (one missing: CKR_FUNCTION_FAILED) in a new buffer the caller frees
// (KvMemFree) after wiping it.
CK_RV der_rsa_private_key(const P11Object *key, uint8_t **out, CK_ULONG *outLength);
