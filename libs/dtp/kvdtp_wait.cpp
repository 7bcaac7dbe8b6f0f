// Trigger dispatch and wait: the tag arrays handed to the kernel, the change scan, the dispatch
// of the callbacks (tag by tag, or in global priority order after every pending change was read
// under the kernel lock) and the wait. The lock is held from the scan that finds nothing until
// the kernel's wait has been armed and entered, so a change made by another task in between
// wakes the wait instead of being lost.
#include <cstdlib>
#include <cstring>

#include "kvdtp_fault.h"
#include "kvdtp_internal.h"

void (*kvdtp_idle_hook)(KVDTP_CTX* ctx) = nullptr;

namespace {

void reset_value(KVDTP_CTX* ctx, KVDTP_VALUE* v) {
  std::memset(v, 0, sizeof *v);
  v->msg = KV_MSGVAL{ctx->buffer, ctx->bufsize, 0};
}

void release_lock(KVDTP_CTX* ctx, int16_t task) {
  kv_unlock(task);
  ctx->lock_held = 0;
}

// Takes the kernel lock for the context: KVDTP_OK or KVDTP_EKERNEL.
int take_lock(KVDTP_CTX* ctx, int16_t task) {
  if (kv_lock(task) != 0) return KVDTP_EKERNEL;
  ctx->lock_held = 1;
  return KVDTP_OK;
}

// What a dispatch or a wait starts with: a context outside its callbacks, its tag arrays up to
// date with the list.
int begin_scan(KVDTP_CTX* ctx) {
  if (!ctx) return KVDTP_EARG;
  if (ctx->in_callback) return KVDTP_EINCALLBACK;
  return kvdtp_build_tag_array(ctx, ctx->first_tag, 0);
}

void call(KVDTP_CTX* ctx, KVDTP_CB* cb, KVDTP_TAG* elem, KVDTP_VALUE* v) {
  ctx->in_callback = 1;
  cb->func(elem, v, cb->nwords, cb->words);
  ctx->in_callback = 0;
  kvdtp_free_removed(ctx);
}

// Tag by tag: every callback of the tag, in the tag's order, with the value just read.
void call_tag(KVDTP_CTX* ctx, KVDTP_TAG* elem, KVDTP_VALUE* v) {
  for (KVDTP_CB* cb = elem->first; cb; cb = cb->tnext) cb->pending = 1;
  for (KVDTP_CB* cb = elem->first; cb; cb = ctx->tag_next) {
    ctx->tag_next = cb->tnext;
    if (!cb->pending) continue;
    cb->pending = 0;
    call(ctx, cb, elem, v);
  }
  ctx->tag_next = nullptr;
}

// Priority mode: every pending record in global order, with its element's stored value.
void call_global(KVDTP_CTX* ctx) {
  for (KVDTP_CB* cb = ctx->first_cb; cb; cb = ctx->global_next) {
    ctx->global_next = cb->gnext;
    if (!cb->pending) continue;
    cb->pending = 0;
    if (!cb->func) continue;
    KVDTP_VALUE v;
    std::memset(&v, 0, sizeof v);
    kvdtp_fetch_value(cb->elem, &v);
    call(ctx, cb, cb->elem, &v);
  }
  ctx->global_next = nullptr;
}

int (*const list_ops[])(int16_t, const uint32_t*, int) = {kv_set_chng, kv_clear_chng, nullptr, nullptr, kv_set_wait,
                                                          kv_clear_wait};

}  // namespace

int kvdtp_build_tag_array(KVDTP_CTX* ctx, KVDTP_TAG* start, int keep_position) {
  if (!ctx) return KVDTP_EARG;
  if (!start) start = ctx->first_tag;
  bool stale = keep_position && !ctx->list_changed && ctx->index >= 0 && ctx->index < ctx->filled &&
               ctx->elems[ctx->index] != ctx->current;
  bool starts_there = ctx->filled > 0 ? ctx->elems[0] == start : start == nullptr;
  if (!ctx->list_changed && !stale && starts_there) return KVDTP_OK;
  if (ctx->capacity != ctx->ntags) {
    std::free(ctx->tags);
    std::free(ctx->elems);
    ctx->tags = nullptr;
    ctx->elems = nullptr;
    ctx->capacity = ctx->filled = 0;
    if (ctx->ntags > 0) {
      ctx->tags = static_cast<uint32_t*>(tree_alloc(size_t(ctx->ntags), sizeof(uint32_t)));
      ctx->elems = static_cast<KVDTP_TAG**>(tree_alloc(size_t(ctx->ntags), sizeof(KVDTP_TAG*)));
      if (!ctx->tags || !ctx->elems) {
        std::free(ctx->tags);
        std::free(ctx->elems);
        ctx->tags = nullptr;
        ctx->elems = nullptr;
        return KVDTP_ENOMEM;
      }
      ctx->capacity = ctx->ntags;
    }
  }
  if (!ctx->current) ctx->current = start;
  int32_t n = 0;
  bool found = false;
  ctx->index = ctx->capacity;
  for (KVDTP_TAG* e = start; e && n < ctx->capacity; e = e->next, n++) {
    if (e == ctx->current) {
      ctx->index = n;
      found = true;
    }
    ctx->tags[n] = e->tag;
    ctx->elems[n] = e;
  }
  if (!found) ctx->current = nullptr;
  ctx->filled = n;
  ctx->list_changed = 0;
  return KVDTP_OK;
}

int kvdtp_next_change(KVDTP_CTX* ctx, int16_t task, int cont, KVDTP_TAG** out, KVDTP_VALUE* value) {
  if (!ctx || !out || !value) return KVDTP_EARG;
  *out = nullptr;
  if (ctx->in_callback) return KVDTP_EINCALLBACK;
  if (!cont) {
    ctx->index = 0;
    ctx->current = ctx->returned = ctx->first_tag;
  } else if (ctx->returned && ctx->returned == ctx->current) {
    ctx->index++;
    ctx->current = ctx->current->next;
  }
  // Otherwise the current element was removed and its successor took its place: the scan goes
  // on from there, and the arrays are brought up to date from the front of the list.
  int r = kvdtp_build_tag_array(ctx, ctx->first_tag, 1);
  if (r != KVDTP_OK) return r;
  r = KVDTP_ENOCHANGE;
  if (ctx->index >= 0 && ctx->index < ctx->filled) {
    int pos = ctx->index;
    if (kv_change_read(task, ctx->tags, ctx->filled, &pos, value) == 0 && pos >= ctx->index && pos < ctx->filled) {
      ctx->index = pos;
      ctx->current = ctx->elems[pos];
      if (ctx->current->kind == KV_MESSAGE && value->msg.text && value->msg.len < value->msg.size)
        value->msg.text[value->msg.len] = 0;
      ctx->returned = ctx->current;
      *out = ctx->current;
      return KVDTP_OK;
    }
    if (kv_get_errno(task) != KV_E_NOCHANGE) r = KVDTP_EKERNEL;
  }
  ctx->index = ctx->filled;
  ctx->current = nullptr;
  ctx->returned = nullptr;
  return r;
}

int kvdtp_dispatch(KVDTP_CTX* ctx, int16_t task) {
  int r = begin_scan(ctx);
  if (r != KVDTP_OK) return r;
  bool took = false;
  if (ctx->prio_mode && !ctx->lock_held) {
    if (take_lock(ctx, task) != KVDTP_OK) return KVDTP_EKERNEL;
    took = true;
  }
  bool found = false;
  KVDTP_VALUE v;
  reset_value(ctx, &v);
  KVDTP_TAG* elem = nullptr;
  for (int cont = 0; (r = kvdtp_next_change(ctx, task, cont, &elem, &v)) == KVDTP_OK; cont = 1) {
    found = true;
    if (!ctx->prio_mode) {
      if (ctx->lock_held) release_lock(ctx, task);
      call_tag(ctx, elem, &v);
    } else {
      if (elem->kind == -1) {
        uint16_t kind;
        if (kv_get_tag_info(&elem->tag, 1, &kind, nullptr) != 0) {
          r = KVDTP_ETREE;
          break;
        }
        elem->kind = int16_t(kind);
      }
      // A kind the library does not know keeps no value; its callbacks still run.
      if (kvdtp_store_value(elem, &v) == KVDTP_ENOMEM) {
        r = KVDTP_ENOMEM;
        break;
      }
      for (KVDTP_CB* cb = elem->first; cb; cb = cb->tnext) cb->pending = 1;
    }
    reset_value(ctx, &v);
  }
  if (ctx->lock_held && (took || found)) release_lock(ctx, task);
  if (found && r == KVDTP_ENOCHANGE) {
    if (ctx->prio_mode) call_global(ctx);
    return KVDTP_OK;
  }
  return r;
}

namespace {

// The wait for a change of a watched tag: without end (timed false), or for at most ms
// milliseconds (KVDTP_ENOCHANGE when none came).
int wait_change(KVDTP_CTX* ctx, int16_t task, bool timed, uint32_t ms) {
  if (!ctx) return KVDTP_EARG;
  bool took = false;
  if (!ctx->lock_held) {
    if (take_lock(ctx, task) != KVDTP_OK) return KVDTP_EKERNEL;
    took = true;
  }
  // The kernel gives up the lock while the task sleeps and takes it back before returning.
  int r = kvdtp_list_op(ctx, task, KVDTP_SET_WAIT);
  if (r == KVDTP_OK && (timed ? kv_wait_for(task, 1, ms) : kv_wait(task, 1)) != 0)
    r = timed && kv_get_errno(task) == KV_E_TIMEOUT ? KVDTP_ENOCHANGE : KVDTP_EKERNEL;
  if (kvdtp_list_op(ctx, task, KVDTP_CLEAR_WAIT) != KVDTP_OK) r = KVDTP_EKERNEL;
  if (took) release_lock(ctx, task);
  return r;
}

int wait_dispatch(KVDTP_CTX* ctx, int16_t task, bool timed, uint32_t ms) {
  int r = begin_scan(ctx);
  if (r != KVDTP_OK) return r;
  if (take_lock(ctx, task) != KVDTP_OK) return KVDTP_EKERNEL;
  r = kvdtp_dispatch(ctx, task);
  if (r == KVDTP_ENOCHANGE) {
    if (kvdtp_idle_hook) kvdtp_idle_hook(ctx);
    int w = wait_change(ctx, task, timed, ms);
    if (ctx->lock_held) release_lock(ctx, task);
    return w == KVDTP_OK ? kvdtp_dispatch(ctx, task) : w;
  }
  if (ctx->lock_held) release_lock(ctx, task);
  return r;
}

}  // namespace

int kvdtp_wait(KVDTP_CTX* ctx, int16_t task) { return wait_dispatch(ctx, task, false, 0); }

int kvdtp_wait_for(KVDTP_CTX* ctx, int16_t task, uint32_t ms) { return wait_dispatch(ctx, task, true, ms); }

int kvdtp_wait_change(KVDTP_CTX* ctx, int16_t task) { return wait_change(ctx, task, false, 0); }

int kvdtp_wait_change_for(KVDTP_CTX* ctx, int16_t task, uint32_t ms) { return wait_change(ctx, task, true, ms); }

int kvdtp_list_op(KVDTP_CTX* ctx, int16_t task, int code) {
  if (!ctx || code < 0 || code >= int(sizeof list_ops / sizeof list_ops[0]) || !list_ops[code]) return KVDTP_EARG;
  int r = kvdtp_build_tag_array(ctx, ctx->first_tag, 0);
  if (r != KVDTP_OK) return r;
  // Without watched tags there is nothing to apply (the kernel refuses an empty list); a wait
  // then lasts until a signal or a stop request.
  if (ctx->filled == 0) return KVDTP_OK;
  return list_ops[code](task, ctx->tags, ctx->filled) == 0 ? KVDTP_OK : KVDTP_EKERNEL;
}
