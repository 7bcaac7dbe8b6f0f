// Trigger watch list: the context and its value buffer, registration and removal of callbacks,
// the two orders in which callbacks are kept (per tag, and across the context by priority), and
// the values stored for the priority-mode dispatch.
#include <cstdlib>
#include <cstring>

#include "kvdtp_internal.h"

namespace {

// Keeps the watch list behind the dispatch: each watched tag is an element found through a tree
// and chained in order of first registration, and each callback record sits in two lists at once,
// its tag's and the context's global one, both in ascending priority. Registering creates the
// element with the first callback, and removing the last callback drops it again. While a callback
// runs, removed elements and records are only parked on the context, and kvdtp_free_removed frees
// them later. Stored values belong to the element, because the context's value buffer is reused
// for every read.
template <typename T>
T* zalloc(size_t extra = 0) {
  // The callers rely on zeroed memory: kvdtp_init, for one, never sets the list pointers or the
  // counters. The extra bytes lie directly behind the block and go with it in a single free.
  return static_cast<T*>(tree_alloc(1, sizeof(T) + extra));
}

// Priorities such as -1 or 30 are valid but have no head slot, so linking them walks the global
// list.
bool headed(int32_t p) { return p >= 0 && p < KVDTP_NHEADS; }

// Links a record of the element into its tag's list (behind the records of the same or a lower
// priority) and into the global list (behind every record whose priority is not greater).
void link_record(KVDTP_CTX* ctx, KVDTP_TAG* elem, KVDTP_CB* rec) {
  // Walking past equal priorities keeps them in the order of linking: with 0, 5, 5 in the list, a
  // new 5 goes last.
  int32_t p = rec->priority;
  KVDTP_CB* before = nullptr;
  KVDTP_CB* at = elem->first;
  while (at && at->priority <= p) {
    before = at;
    at = at->tnext;
  }
  rec->tprev = before;
  rec->tnext = at;
  if (before) before->tnext = rec;
  else elem->first = rec;
  if (at) at->tprev = rec;
  rec->elem = elem;

  // The head of a priority is the last record of that priority, so a new one goes right behind
  // it. Without a head, a priority 0 goes to the front unless records of negative priority lie
  // there; every other case walks back from the end.
  KVDTP_CB* start;
  // With a head, the walk below ends at once, as the head's priority equals p. Without one it runs
  // back from the end: for a new 5 among 0, 3, 7 it passes 7 and stops at 3.
  if (headed(p) && ctx->heads[p]) start = ctx->heads[p];
  else if (p == 0 && (!ctx->first_cb || ctx->first_cb->priority > 0)) start = ctx->first_cb;
  else start = ctx->last_cb;
  // Must come after start is chosen; otherwise the walk would begin at rec itself and link the
  // record to itself.
  if (headed(p)) ctx->heads[p] = rec;
  KVDTP_CB* r = start;
  while (r && r->priority > p) r = r->gprev;
  rec->gprev = r;
  // A null r means that no record has the same or a lower priority, so the new one becomes the
  // first.
  rec->gnext = r ? r->gnext : ctx->first_cb;
  if (r) r->gnext = rec;
  else ctx->first_cb = rec;
  if (rec->gnext) rec->gnext->gprev = rec;
  else ctx->last_cb = rec;
}

void unlink_record(KVDTP_CTX* ctx, KVDTP_CB* rec) {
  // Moves the dispatch cursors past the record, so that a callback can remove the very record due
  // next without leaving the loop on a dead pointer.
  if (ctx->tag_next == rec) ctx->tag_next = rec->tnext;
  if (ctx->global_next == rec) ctx->global_next = rec->gnext;
  KVDTP_TAG* elem = rec->elem;
  if (rec->tprev) rec->tprev->tnext = rec->tnext;
  else elem->first = rec->tnext;
  if (rec->tnext) rec->tnext->tprev = rec->tprev;
  int32_t p = rec->priority;
  // Equal priorities lie side by side in the global list, so the record before this one takes over
  // as head if it has the same priority; otherwise the slot becomes empty. This needs the old
  // gprev and the old priority, so it runs before either is changed.
  if (headed(p) && ctx->heads[p] == rec)
    ctx->heads[p] = rec->gprev && rec->gprev->priority == p ? rec->gprev : nullptr;
  if (rec->gprev) rec->gprev->gnext = rec->gnext;
  else ctx->first_cb = rec->gnext;
  if (rec->gnext) rec->gnext->gprev = rec->gprev;
  else ctx->last_cb = rec->gprev;
  // Clearing elem marks the record as unlinked, which kvdtp_remove_callback and kvdtp_set_priority
  // test for.
  rec->gprev = rec->gnext = rec->tprev = rec->tnext = nullptr;
  rec->elem = nullptr;
}

void free_record(KVDTP_CB* rec) {
  std::free(rec->words);
  std::free(rec);
}

// Calls the release function; the record itself is freed now, or when the running callback
// returns.
void release_record(KVDTP_CTX* ctx, KVDTP_CB* rec) {
  // Runs at once even inside a callback, while the user words still exist; only the freeing is put
  // off.
  if (rec->release) rec->release(nullptr, rec->nwords, rec->words);
  // kvdtp_destroy passes a null context to have the record freed right away. A parked record
  // reuses gnext as its chain link, so it must be out of the global list by then.
  if (ctx && ctx->in_callback) {
    rec->gnext = ctx->removed_cbs;
    ctx->removed_cbs = rec;
  } else {
    free_record(rec);
  }
}

void free_element(KVDTP_TAG* elem) {
  // Only these two kinds keep a pointer in the union; for the others the same bytes are a number
  // and must not be freed. A value never stored is null, which free accepts.
  if (elem->kind == KV_MESSAGE) std::free(elem->value.text);
  if (elem->kind == KV_MAILBOX) std::free(elem->value.mbx);
  std::free(elem);
}

void remove_element(KVDTP_CTX* ctx, KVDTP_TAG* elem) {
  // Moves a running scan on to the following element, so that it does not continue from one that
  // is gone.
  if (ctx->current == elem) ctx->current = elem->next;
  if (ctx->returned == elem) ctx->returned = nullptr;
  if (elem->prev) elem->prev->next = elem->next;
  else ctx->first_tag = elem->next;
  if (elem->next) elem->next->prev = elem->prev;
  else ctx->last_tag = elem->prev;
  // The tree finds the element by the tag inside it, so this has to happen before the element is
  // freed.
  tree_remove(ctx->tree, &elem->tag);
  ctx->ntags--;
  ctx->list_changed = 1;
  if (ctx->in_callback) {
    elem->prev = nullptr;
    // Next now links the parked elements, so a loop over the tag list has to fetch its next
    // element before removing one.
    elem->next = ctx->removed_tags;
    ctx->removed_tags = elem;
  } else {
    free_element(elem);
  }
}

bool matches(const KVDTP_CB* rec, KVDTP_FUNC func, KVDTP_WORD value) {
  // A null function and a value of 0 match everything, so records whose user value is 0 cannot be
  // picked out by that value.
  return (!func || rec->func == func) && (!value || rec->user == value);
}

void remove_matching(KVDTP_CTX* ctx, KVDTP_TAG* elem, KVDTP_FUNC func, KVDTP_WORD value) {
  for (KVDTP_CB *r = elem->first, *next; r; r = next) {
    // Fetched first because removal clears tnext and may free the record. Removing the last record
    // may free elem too, so the loop does not read elem again.
    next = r->tnext;
    if (matches(r, func, value)) kvdtp_remove_callback(ctx, r);
  }
}

}  // namespace

void kvdtp_free_removed(KVDTP_CTX* ctx) {
  while (KVDTP_TAG* e = ctx->removed_tags) {
    ctx->removed_tags = e->next;
    free_element(e);
  }
  while (KVDTP_CB* r = ctx->removed_cbs) {
    ctx->removed_cbs = r->gnext;
    free_record(r);
  }
}

// On a little-endian machine this is not numeric order: 0x00000100 is stored as 00 01 00 00 and
// sorts before 0x00000001, stored as 01 00 00 00. The tree needs only a consistent order. The tag
// is the element's first member, so a plain tag reference and an element can be compared with each
// other.
int kvdtp_compare_tags(const void* a, const void* b) { return std::memcmp(a, b, sizeof(uint32_t)); }

// ---- the context ----

int kvdtp_init(KVDTP_CTX** out) {
  if (!out) return KVDTP_EARG;
  *out = nullptr;
  KVDTP_CTX* ctx = zalloc<KVDTP_CTX>();
  if (!ctx) return KVDTP_ENOMEM;
  // The extra byte leaves room for a NUL behind a text that fills the buffer.
  ctx->buffer = static_cast<char*>(tree_alloc(KVDTP_MIN_BUFFER + 1u, 1));
  // A failed buffer also leaves the tree null, so one branch cleans up after both failures.
  ctx->tree = ctx->buffer ? tree_create(kvdtp_compare_tags) : nullptr;
  if (!ctx->tree) {
    std::free(ctx->buffer);
    std::free(ctx);
    return KVDTP_ENOMEM;
  }
  ctx->bufsize = KVDTP_MIN_BUFFER;
  ctx->prio_mode = 0;
  *out = ctx;
  return KVDTP_OK;
}

KVDTP_CTX* kvdtp_create(uint16_t bufsize) {
  KVDTP_CTX* ctx = nullptr;
  if (kvdtp_init(&ctx) != KVDTP_OK) return nullptr;
  // Sizes up to 80 become 80, which equals the buffer just made and returns without allocating;
  // 200 gives a new buffer of 201 bytes.
  if (kvdtp_set_buffer_size(ctx, bufsize > KVDTP_MIN_BUFFER ? bufsize : KVDTP_MIN_BUFFER) != KVDTP_OK) {
    kvdtp_destroy(ctx);
    return nullptr;
  }
  return ctx;
}

int kvdtp_set_buffer_size(KVDTP_CTX* ctx, uint16_t size) {
  if (!ctx) return KVDTP_EARG;
  // The value handed to the running callback may point into this buffer.
  if (ctx->in_callback) return KVDTP_EINCALLBACK;
  if (size == ctx->bufsize) return KVDTP_OK;
  // Allocated before the old buffer is freed, so that a failure leaves the context usable.
  char* b = static_cast<char*>(tree_alloc(size_t(size) + 1, 1));
  if (!b) return KVDTP_ENOMEM;
  std::free(ctx->buffer);
  ctx->buffer = b;
  ctx->bufsize = size;
  return KVDTP_OK;
}

int kvdtp_set_priority_mode(KVDTP_CTX* ctx, int mode) {
  if (!ctx || (mode != 0 && mode != 1)) return KVDTP_EARG;
  ctx->prio_mode = int16_t(mode);
  return KVDTP_OK;
}

int kvdtp_destroy(KVDTP_CTX* ctx) {
  if (!ctx) return KVDTP_EARG;
  if (ctx->in_callback) return KVDTP_EINCALLBACK;
  // These arrays only refer to the elements, which are freed through the tag list below.
  std::free(ctx->tags);
  std::free(ctx->elems);
  for (KVDTP_TAG *e = ctx->first_tag, *enext; e; e = enext) {
    enext = e->next;
    for (KVDTP_CB *r = e->first, *rnext; r; r = rnext) {
      // Nothing is unlinked here, as both lists go away as a whole; the next pointers just have to
      // be read before each free.
      rnext = r->tnext;
      release_record(nullptr, r);
    }
    free_element(e);
  }
  kvdtp_free_removed(ctx);
  tree_destroy(ctx->tree, nullptr);
  std::free(ctx->buffer);
  std::free(ctx);
  return KVDTP_OK;
}

// ---- registration and removal ----

int kvdtp_add_callback(KVDTP_CTX* ctx, const uint32_t* tag, KVDTP_FUNC func, KVDTP_CB** out) {
  if (out) *out = nullptr;
  if (!ctx || !tag || !func) return KVDTP_EARG;
  // Tests the low 16 bits only, so 0x0012FFFF is refused whatever its upper half.
  if ((*tag & 0xFFFFu) == 0xFFFFu) return KVDTP_ETAG;
  KVDTP_TAG* elem = static_cast<KVDTP_TAG*>(tree_find(ctx->tree, tag));
  uint16_t kind = 0;
  // The kernel is asked only for a tag not yet watched; an existing element already knows its
  // kind.
  if (!elem && kv_get_tag_info(tag, 1, &kind, nullptr) != 0) return KVDTP_ETAG;
  // The record is allocated before the tree or the lists change, so a failure up to here has
  // nothing to undo.
  KVDTP_CB* rec = zalloc<KVDTP_CB>();
  if (!rec) return KVDTP_ENOMEM;
  if (!elem) {
    elem = zalloc<KVDTP_TAG>();
    if (!elem) {
      std::free(rec);
      return KVDTP_ENOMEM;
    }
    elem->tag = *tag;
    elem->kind = int16_t(kind);
    // The element enters the tree before the tag list, so a refusal needs only the two frees.
    int r = tree_insert(ctx->tree, elem, TREE_UNIQUE | TREE_REBUILD);
    if (r != 0) {
      std::free(elem);
      std::free(rec);
      return r == -2 ? KVDTP_ENOMEM : KVDTP_ETREE;
    }
    elem->prev = ctx->last_tag;
    if (ctx->last_tag) ctx->last_tag->next = elem;
    else ctx->first_tag = elem;
    ctx->last_tag = elem;
    elem->ctx = ctx;
    // The arrays given to the kernel do not hold the new tag yet; the flag has them rebuilt before
    // their next use.
    ctx->list_changed = 1;
    ctx->ntags++;
  }
  rec->func = func;
  // The zeroed record has priority 0, so it goes behind the callbacks that already have priority
  // 0.
  link_record(ctx, elem, rec);
  if (out) *out = rec;
  return KVDTP_OK;
}

int kvdtp_insert(KVDTP_CTX* ctx, const uint32_t* tag, KVDTP_FUNC func, int16_t nwords, const KVDTP_WORD* words,
                 int32_t priority, KVDTP_CB** out) {
  if (out) *out = nullptr;
  KVDTP_CB* rec = nullptr;
  // Registers at priority 0 first; the words and the final priority follow, and a failure in
  // either takes the registration back.
  int r = kvdtp_add_callback(ctx, tag, func, &rec);
  if (r != KVDTP_OK) return r;
  r = kvdtp_set_user_words(rec, nwords, words);
  if (r == KVDTP_OK) r = kvdtp_set_priority(rec, priority);
  if (r != KVDTP_OK) {
    // Also drops the element if this call created it. No release function is set yet, so none is
    // called.
    kvdtp_remove_callback(ctx, rec);
    return r;
  }
  if (out) *out = rec;
  return KVDTP_OK;
}

int kvdtp_set_user_words(KVDTP_CB* rec, int16_t nwords, const KVDTP_WORD* words) {
  if (!rec) return KVDTP_EARG;
  if (nwords < 1) {
    std::free(rec->words);
    rec->words = nullptr;
    rec->nwords = 0;
    return KVDTP_OK;
  }
  if (!words) return KVDTP_EARG;
  // The copy is made before the old words are freed, so a failure keeps them, and the caller may
  // pass the record's own words.
  KVDTP_WORD* copy = static_cast<KVDTP_WORD*>(tree_alloc(size_t(nwords), sizeof(KVDTP_WORD)));
  if (!copy) return KVDTP_ENOMEM;
  std::memcpy(copy, words, size_t(nwords) * sizeof(KVDTP_WORD));
  std::free(rec->words);
  rec->words = copy;
  rec->nwords = nwords;
  return KVDTP_OK;
}

int kvdtp_set_priority(KVDTP_CB* rec, int32_t priority) {
  if (!rec) return KVDTP_EARG;
  // An unchanged priority keeps the record's place among its equals; a changed one puts it behind
  // those already at the new priority.
  if (rec->priority == priority) return KVDTP_OK;
  KVDTP_TAG* elem = rec->elem;
  if (!elem || !elem->ctx) return KVDTP_OK;
  // The record must be unlinked under its old priority, because the head slot to repair is found
  // through it.
  unlink_record(elem->ctx, rec);
  rec->priority = priority;
  link_record(elem->ctx, elem, rec);
  return KVDTP_OK;
}

int kvdtp_set_user_value(KVDTP_CB* rec, KVDTP_WORD value) {
  if (!rec) return KVDTP_EARG;
  rec->user = value;
  return KVDTP_OK;
}

int kvdtp_set_release(KVDTP_CB* rec, KVDTP_RELEASE func) {
  // A null function is refused, so a release function can be replaced but not taken away.
  if (!rec || !func) return KVDTP_EARG;
  rec->release = func;
  return KVDTP_OK;
}

int kvdtp_find_tag(KVDTP_CTX* ctx, const uint32_t* tag, KVDTP_TAG** out) {
  if (!ctx || !tag || !out) return KVDTP_EARG;
  *out = static_cast<KVDTP_TAG*>(tree_find(ctx->tree, tag));
  return *out ? KVDTP_OK : KVDTP_ENOTWATCHED;
}

int kvdtp_remove_callback(KVDTP_CTX* ctx, KVDTP_CB* rec) {
  // A record that is unlinked or belongs to another context is refused before any list is touched.
  if (!ctx || !rec || !rec->elem || rec->elem->ctx != ctx) return KVDTP_EARG;
  // Saved now, since unlinking clears rec->elem and the record may be freed before the element is
  // tested.
  KVDTP_TAG* elem = rec->elem;
  unlink_record(ctx, rec);
  release_record(ctx, rec);
  if (!elem->first) remove_element(ctx, elem);
  return KVDTP_OK;
}

int kvdtp_remove_callbacks(KVDTP_CTX* ctx, const uint32_t* tag, KVDTP_FUNC func, KVDTP_WORD value) {
  if (!ctx) return KVDTP_EARG;
  if (tag) {
    KVDTP_TAG* elem = static_cast<KVDTP_TAG*>(tree_find(ctx->tree, tag));
    if (!elem) return KVDTP_ENOTWATCHED;
    // A watched tag on which nothing matches still gives KVDTP_OK; only an unwatched tag is an
    // error.
    remove_matching(ctx, elem, func, value);
    return KVDTP_OK;
  }
  for (KVDTP_TAG *e = ctx->first_tag, *next; e; e = next) {
    // Removing an element's last record may free it or park it, and parking reuses its next
    // pointer.
    next = e->next;
    remove_matching(ctx, e, func, value);
  }
  return KVDTP_OK;
}

// ---- stored values ----

int kvdtp_store_value(KVDTP_TAG* elem, const KVDTP_VALUE* v) {
  switch (elem->kind) {
    case KV_DIGITAL:
    case KV_ANALOG: elem->value.i = v->i; return KVDTP_OK;
    case KV_FLOAT: elem->value.f = v->f; return KVDTP_OK;
    case KV_LONG: elem->value.l = v->l; return KVDTP_OK;
    case KV_MESSAGE: {
      // Only what the buffer held: the kernel reports the full length when given no buffer.
      uint16_t len = v->msg.text ? (v->msg.len < v->msg.size ? v->msg.len : v->msg.size) : 0;
      KVDTP_TEXT* t = elem->value.text;
      // A block that is large enough is reused: one made for 40 characters takes a text of 10
      // without allocating and keeps its size of 40.
      if (!t || len > t->size) {
        // The new block is complete before the old one is freed, so running out of memory leaves
        // the earlier value in place.
        KVDTP_TEXT* n = zalloc<KVDTP_TEXT>(size_t(len) + 1);
        if (!n) return KVDTP_ENOMEM;
        n->text = reinterpret_cast<char*>(n + 1);
        n->size = len;
        std::free(t);
        elem->value.text = t = n;
      }
      if (len) std::memcpy(t->text, v->msg.text, len);
      t->text[len] = 0;
      t->len = len;
      return KVDTP_OK;
    }
    case KV_MAILBOX: {
      // The header, and the body when the kernel delivered all of it: the value buffer holds
      // only the value read last, and the callbacks run after every pending change was read.
      uint16_t held = v->mbx.body && v->mbx.len <= v->mbx.size ? v->mbx.len : 0;
      // A body of 200 bytes read with an 80-byte buffer gives held 0: the header is still stored,
      // and its len of 200 above its size of 0 shows that the body is absent.
      KVDTP_MBXCOPY* c = elem->value.mbx;
      if (!c || held > c->cap) {
        KVDTP_MBXCOPY* n = zalloc<KVDTP_MBXCOPY>(held);
        if (!n) return KVDTP_ENOMEM;
        n->cap = held;
        std::free(c);
        elem->value.mbx = c = n;
      }
      c->hdr = v->mbx;
      // The copied header still points at the reader's buffer, which the next read overwrites, so
      // pointer and size are redirected to the bytes behind this block.
      c->hdr.body = c + 1;
      c->hdr.size = held;
      if (held) std::memcpy(c + 1, v->mbx.body, held);
      return KVDTP_OK;
    }
  }
  return KVDTP_EKIND;
}

int kvdtp_fetch_value(const KVDTP_TAG* elem, KVDTP_VALUE* v) {
  switch (elem->kind) {
    case KV_DIGITAL:
    case KV_ANALOG: v->i = elem->value.i; return KVDTP_OK;
    case KV_FLOAT: v->f = elem->value.f; return KVDTP_OK;
    case KV_LONG: v->l = elem->value.l; return KVDTP_OK;
    case KV_MESSAGE:
      // The value points into the element's own block, so it holds only until the next store or
      // until the element is freed. With nothing stored yet, the callback gets an empty message.
      if (const KVDTP_TEXT* t = elem->value.text) v->msg = KV_MSGVAL{t->text, t->size, t->len};
      else v->msg = KV_MSGVAL{};
      return KVDTP_OK;
    case KV_MAILBOX:
      if (elem->value.mbx) v->mbx = elem->value.mbx->hdr;
      else v->mbx = MBXMSG{};
      return KVDTP_OK;
    case -1: std::memset(v, 0, sizeof *v); return KVDTP_EKIND;
  }
  return KVDTP_EKIND;
}
