// Security plug-in framework: loading, slots and reference counts, contexts and
// the forwarding of every sec_* call to the plug-in's operation table.
#include "channel/secplugin.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/kivconf.h"

namespace {

constexpr int kSlots = 10;

// Ten slots (0 the default plug-in) and the number of records inserted; -1 means
// the slots are not set up.
sec_plugin *slots[kSlots];
int pluginCount = -1;

// The loader's text at the last failed load: dlerror() forgets it once read.
std::string lastDlError;

// Indexed directly by result code in sec_get_errmsg, so the order is fixed: a text inserted in the
// middle would shift the meaning of every code after it. The entry for code 3 is a pattern that is
// never printed as it stands.
constexpr const char *kErrTexts[] = {
    "The operation completed sucessfully",
    "generic failure",
    "Initialize doesn't use sec_initialize()",
    "dlerror() : %s",
    "The feature is not implemented",
    "anonymous (ie: user unknown)",
    "Context not authenticated yet",
    "Not enough memory",
    "Bad arguments",
    "Authentication is ok",
    "The client sends abort authentication",
    "Authentication failed",
    "The client/server continues to send info",
    "The plugin does not have correct entry point",
    "The initialize function of the plug-in failed. You may need to refer to plug-in log "
    "file for detailed information",
    "The plug-in is already initialized",
    "User name is too long",
    "No context key",
    "The credential expired",
    "No such user",
    "Tried to load too many plug-ins",
    "No such plug-in",
    "The token that was sent expired",
    "Bad configuration parameter passed into plug-in",
};
static_assert(sizeof(kErrTexts) / sizeof(kErrTexts[0]) == 24);

// Moves the framework from "not set up" (-1) to "set up and empty" (0). Called by loadPlugin only
// while the count is negative, since clearing occupied slots would lose their records.
void initialize_framework()
{
    for (auto &s : slots)
        s = nullptr;
    pluginCount = 0;
}

// The record starts zeroed with one reference. The zeroes matter: delete_plugin can then take a
// half-built record, because a null close, name, filename or handle is skipped or harmless to
// free.
sec_plugin *new_plugin()
{
    auto *p = static_cast<sec_plugin *>(std::calloc(1, sizeof(sec_plugin)));
    if (p != nullptr)
        p->refcount = 1;
    return p;
}

void *my_dlopen(const char *name)
{
    // RTLD_NOW resolves the library's symbols here, so an undefined function makes the load fail
    // instead of a later call into the plug-in.
    return dlopen(name, RTLD_NOW);
}

void *my_dlsym(void *handle, const char *sym)
{
    return dlsym(handle, sym);
}

// Accepts null because a record gets its handle only after it has been inserted; one deleted
// earlier has none.
void my_dlclose(void *handle)
{
    if (handle != nullptr)
        dlclose(handle);
}

// Drops one reference; the last one runs the plug-in's close inside its library,
// then frees what the plug-in and the record own and closes the library.
void delete_plugin(sec_plugin *p)
{
    if (p == nullptr)
        return;
    // With two references the count drops to 1 and the record stays as it is; only the step to 0
    // goes on to the teardown below.
    if (--p->refcount > 0)
        return;
    if (p->table.close != nullptr)
        p->table.close();
    // The name in the table is released with free, so a plug-in must have allocated it with malloc
    // or a compatible function, such as those it is given in the utilities.
    std::free(p->table.name);
    std::memset(&p->table, 0, sizeof(p->table));
    std::free(p->filename);
    my_dlclose(p->handle);
    std::free(p);
}

// Teardown: only once nothing is inserted any more.
void freeup_framework()
{
    // A count of -1 also returns here, so the function can be called from any failure path: it
    // acts only when the framework is set up and holds no plug-in.
    if (pluginCount != 0)
        return;
    for (auto &s : slots) {
        if (s != nullptr) {
            delete_plugin(s);
            s = nullptr;
        }
    }
    pluginCount = -1;
}

// Slot 0 holds one plug-in at a time. On refusal the record is not taken over, and the caller
// still has to delete it.
int insert_default_plugin(sec_plugin *p)
{
    if (slots[0] != nullptr)
        return SEC_GENERIC;
    slots[0] = p;
    pluginCount++;
    return SEC_OK;
}

// Takes the lowest free slot from 1 to 9, so at most nine plug-ins are held besides the default
// one. With 1 and 3 in use the next goes into 2. When all nine are taken the caller keeps the
// record and must delete it.
int insert_plugin(sec_plugin *p)
{
    for (int i = 1; i < kSlots; i++) {
        if (slots[i] == nullptr) {
            slots[i] = p;
            pluginCount++;
            return SEC_OK;
        }
    }
    return SEC_TOO_MANY_PLUGINS;
}

sec_plugin *get_default_plugin()
{
    return pluginCount < 0 ? nullptr : slots[0];
}

// The search starts at slot 0, so the default plug-in can also be found by its file name. The
// comparison is exact, extension included: "x" does not find "x.so". Returns -1 for no match, a
// null name or a framework that is not set up.
int find_slot_by_filename(const char *fileName)
{
    if (pluginCount < 0 || fileName == nullptr)
        return -1;
    for (int i = 0; i < kSlots; i++) {
        if (slots[i] != nullptr && slots[i]->filename != nullptr &&
            std::strcmp(slots[i]->filename, fileName) == 0)
            return i;
    }
    return -1;
}

sec_plugin *get_plugin_by_filename(const char *fileName)
{
    int i = find_slot_by_filename(fileName);
    return i < 0 ? nullptr : slots[i];
}

// Put into the user-administration slots of old-form plug-ins that answer
// user look-ups: administration through such a plug-in is refused.
int block_buildin(sec_ctx *, void *)
{
    return SEC_BLOCKED;
}

// Loading a plug-in into slot 0 (named false) or into a named slot. A name holding
// "/" is loaded from that path; a bare one from the plug-in directory.
int loadPlugin(const char *name, const char *param, bool named, char **fileName)
{
    if (name == nullptr) {
        name = std::getenv("SEC_PLUGIN_NAME");
        // A name from the environment must not choose a path.
        if (name == nullptr || std::strchr(name, '/') != nullptr)
            return SEC_GENERIC;
    }
    // The variable may be unset as well; the plug-in then receives a null parameter.
    if (param == nullptr)
        param = std::getenv("SEC_PLUGIN_PARAM");

    if (pluginCount < 0)
        initialize_framework();

    // For the default slot the name is not compared: once a default plug-in is loaded, a further
    // load keeps it whatever name is given.
    sec_plugin *found = named ? get_plugin_by_filename(name) : get_default_plugin();
    if (found != nullptr) {
        if (named) {
            // The copy is made before the reference is counted, so running out of memory leaves
            // the count unchanged. On this path the plug-in's entry point is not called again and
            // param has no effect.
            char *copy = strdup(found->filename);
            if (copy == nullptr)
                return SEC_NOMEM;
            *fileName = copy;
        }
        found->refcount++;
        return SEC_OK;
    }

    sec_plugin *p = new_plugin();
    if (p == nullptr) {
        freeup_framework();
        return SEC_NOMEM;
    }
    // A bare name is opened in the plug-in directory only: the loader's own search
    // path must not decide which library runs in this process.
    std::string file = kiv::pluginFile(name);
    void *handle = file.empty() ? nullptr : my_dlopen(file.c_str());
    if (handle == nullptr) {
        // dlerror is read before the cleanup below, because closing libraries there could replace
        // or clear its text. The saved copy is what sec_get_errmsg later reports for SEC_DLERROR.
        const char *e = file.empty() ? nullptr : dlerror();
        if (e != nullptr)
            lastDlError = e;
        else
            lastDlError = std::string(name) + ": no plug-in directory (KIV_LIBDIR) to look in";
        delete_plugin(p);
        freeup_framework();
        return SEC_DLERROR;
    }
    // The extended entry point wins when a library exports both; the old one is looked up only if
    // the first is absent.
    auto entryExt = reinterpret_cast<sec_plugin_initialize_ext_t>(
        my_dlsym(handle, "sec_plugin_initialize_ext"));
    auto entryOld = entryExt != nullptr ? nullptr
                                        : reinterpret_cast<sec_plugin_initialize_t>(
                                              my_dlsym(handle, "sec_plugin_initialize"));
    int rc = SEC_OK;
    if (entryExt == nullptr && entryOld == nullptr) {
        rc = SEC_NO_ENTRY;
        goto fail;
    }
    {
        // The record is known by the part after the last slash: "/opt/p/x.so" is stored as "x.so",
        // and that is the name handed back to the caller. The braces around these steps end the
        // scope of their variables before the fail label, since C++ does not let a goto jump over
        // an initialised variable into its scope.
        const char *slash = std::strrchr(name, '/');
        p->filename = strdup(slash != nullptr ? slash + 1 : name);
        if (p->filename == nullptr) {
            rc = SEC_NOMEM;
            goto fail;
        }
    }
    {
        // This structure lives only until the end of the block. A plug-in that needs the functions
        // after its entry point returns must copy them, not keep the pointer.
        sec_plugin_utils utils = {std::calloc,
                                  std::malloc,
                                  std::free,
                                  std::realloc,
                                  strdup,
                                  sec_callcallback,
                                  sec_ctx_getplugindata,
                                  sec_ctx_getcallbacks,
                                  sec_ctx_setplugindata};
        char *paramArg = const_cast<char *>(param);
        int erc;
        if (entryExt != nullptr) {
            erc = entryExt(SEC_INTERFACE_VERSION, &utils, paramArg, &p->table);
        } else {
            erc = entryOld(&utils, paramArg, &p->table);
            // The old entry point is not told an interface version, so the table is marked as
            // version 1 here, whatever the plug-in wrote. This also lets it pass the version check
            // below.
            p->table.version = 1;
            if (p->table.is_user != nullptr) {
                p->table.add_user = block_buildin;
                p->table.del_user = block_buildin;
                p->table.modify_user = block_buildin;
            }
            // Group functions are not accepted from an old-form plug-in; with these slots null the
            // group calls answer SEC_NOT_IMPLEMENTED.
            p->table.is_group = nullptr;
            p->table.is_groupmember = nullptr;
            p->table.group_getusers = nullptr;
            p->table.user_getgroups = nullptr;
            p->table.get_groups = nullptr;
        }
        // Only SEC_BAD_PARAM reaches the caller as it is, so a wrong parameter can be told from
        // other failures. Any other non-zero code becomes SEC_INIT_FAILED.
        if (erc != 0) {
            rc = erc == SEC_BAD_PARAM ? SEC_BAD_PARAM : SEC_INIT_FAILED;
            goto fail;
        }
    }
    {
        // These ten functions are mandatory, because the context and token calls below use them
        // without a null check. The others, such as encrypt or get_cred, may be missing and are
        // tested at each call. An extended plug-in must also set a positive version, as the table
        // starts zeroed.
        const sec_plugin_table &t = p->table;
        if (t.client_initialize == nullptr || t.client_start == nullptr ||
            t.client_step == nullptr || t.client_finalize == nullptr ||
            t.server_initialize == nullptr || t.server_start == nullptr ||
            t.server_step == nullptr || t.server_finalize == nullptr ||
            t.local_username == nullptr || t.remote_username == nullptr || t.version <= 0) {
            rc = SEC_INIT_FAILED;
            goto fail;
        }
    }
    rc = named ? insert_plugin(p) : insert_default_plugin(p);
    if (rc != SEC_OK)
        goto fail;
    // The handle is stored only now, after the last jump to fail. Until then the local variable
    // owns it and the fail path closes it; setting it earlier would close the library twice.
    p->handle = handle;
    if (named) {
        char *copy = strdup(p->filename);
        if (copy == nullptr) {
            // The plug-in stays inserted; without its name the caller cannot use it,
            // so take it out again.
            int i = find_slot_by_filename(p->filename);
            slots[i] = nullptr;
            pluginCount--;
            delete_plugin(p);
            freeup_framework();
            return SEC_NOMEM;
        }
        *fileName = copy;
    }
    return SEC_OK;

fail:
    // The record goes first, so that the plug-in's close still runs in its library.
    delete_plugin(p);
    freeup_framework();
    my_dlclose(handle);
    return rc;
}

void releaseSlot(int i)
{
    delete_plugin(slots[i]);
    slots[i] = nullptr;
    pluginCount--;
    // Releasing the last plug-in returns the count to -1, so the next load sets the slots up
    // afresh.
    if (pluginCount == 0)
        freeup_framework();
}

// Copies the list including its end mark: two callbacks give three entries, the last all zero. A
// null list gives one zero entry, so code that walks the copy needs no null check. Only the
// entries are copied; what their data pointers refer to still belongs to the caller and must
// outlive the context.
sec_callback *copyCallbacks(const sec_callback *cbs, bool *ok)
{
    int n = 0;
    if (cbs != nullptr)
        while (cbs[n].id != 0)
            n++;
    auto *copy = static_cast<sec_callback *>(std::calloc(n + 1, sizeof(sec_callback)));
    *ok = copy != nullptr;
    if (copy != nullptr && n > 0)
        std::memcpy(copy, cbs, n * sizeof(sec_callback));
    return copy;
}

// Frees the copied callback list and the context itself. The plug-in's own data pointer is not
// freed here.
void freeContext(sec_ctx *ctx)
{
    if (ctx == nullptr)
        return;
    std::free(ctx->callbacks);
    std::free(ctx);
}

enum class CtxKind { Client, Server, Admin };

int makeContext(sec_plugin *p, sec_ctx **out, sec_callback *callbacks, CtxKind kind)
{
    auto *ctx = static_cast<sec_ctx *>(std::calloc(1, sizeof(sec_ctx)));
    if (ctx == nullptr)
        return SEC_NOMEM;
    // The context points into the plug-in's record and takes no reference on it, so it must be
    // finalised before that plug-in is unloaded.
    ctx->ops = &p->table;
    bool ok;
    ctx->callbacks = copyCallbacks(callbacks, &ok);
    if (!ok) {
        freeContext(ctx);
        return SEC_NOMEM;
    }
    // An admin context has no initialisation call in the plug-in, so it succeeds as soon as its
    // memory is there. If a client or server initialisation fails, the context is freed here
    // without calling the plug-in's finalise, and the caller's pointer is not written.
    int rc = SEC_OK;
    if (kind == CtxKind::Client)
        rc = p->table.client_initialize(ctx);
    else if (kind == CtxKind::Server)
        rc = p->table.server_initialize(ctx);
    if (rc != SEC_OK) {
        freeContext(ctx);
        return rc;
    }
    *out = ctx;
    return SEC_OK;
}

int initDefault(sec_ctx **ctx, sec_callback *callbacks, CtxKind kind)
{
    sec_plugin *p = get_default_plugin();
    // A missing plug-in is reported before a null ctx, so SEC_NO_DEFAULT wins when both apply.
    if (p == nullptr)
        return SEC_NO_DEFAULT;
    if (ctx == nullptr)
        return SEC_BAD_ARGS;
    return makeContext(p, ctx, callbacks, kind);
}

int initNamed(sec_ctx **ctx, sec_callback *callbacks, const char *fileName, CtxKind kind)
{
    // A null name gives a different code for admin contexts than for client and server ones; a
    // name that matches no slot gives SEC_NO_SUCH_PLUGIN for all three.
    if (fileName == nullptr)
        return kind == CtxKind::Admin ? SEC_NO_SUCH_PLUGIN : SEC_GENERIC;
    sec_plugin *p = get_plugin_by_filename(fileName);
    if (p == nullptr)
        return SEC_NO_SUCH_PLUGIN;
    if (ctx == nullptr)
        return SEC_BAD_ARGS;
    return makeContext(p, ctx, callbacks, kind);
}

int finalizeContext(sec_ctx **ctx, bool client)
{
    if (ctx == nullptr || *ctx == nullptr || (*ctx)->ops == nullptr)
        return SEC_BAD_ARGS;
    sec_plugin_table *t = (*ctx)->ops;
    // The plug-in goes first, while the context is still whole. If it reports an error nothing is
    // freed and the caller's pointer stays valid, so the call can be repeated.
    int rc = client ? t->client_finalize(*ctx) : t->server_finalize(*ctx);
    if (rc != SEC_OK)
        return rc;
    freeContext(*ctx);
    *ctx = nullptr;
    return SEC_OK;
}

// The plug-in table of a context, or null for a null context or one without.
sec_plugin_table *ops(sec_ctx *ctx)
{
    return ctx == nullptr ? nullptr : ctx->ops;
}

}  // namespace

extern "C" {

// Loads the default plug-in. No name is handed back, and loadPlugin touches its last argument only
// for named loads, so null is fine there.
int sec_initialize(const char *name, const char *param)
{
    return loadPlugin(name, param, false, nullptr);
}

// On success *fileName receives a heap copy of the stored name. The caller passes it to the "2"
// variants of the calls, and sec_finalize2 frees it.
int sec_initialize2(const char *name, const char *param, char **fileName)
{
    if (fileName == nullptr)
        return SEC_BAD_ARGS;
    return loadPlugin(name, param, true, fileName);
}

int sec_finalize(void)
{
    // With no default plug-in loaded there is nothing to do, and the result is still SEC_OK.
    if (pluginCount >= 0 && slots[0] != nullptr)
        releaseSlot(0);
    return SEC_OK;
}

int sec_finalize2(char **fileName)
{
    if (fileName == nullptr)
        return SEC_NO_SUCH_PLUGIN;
    // A null *fileName finds no slot and is refused. The string is freed and cleared only after a
    // successful release, so it must come from malloc, as the one from sec_initialize2 does.
    int i = find_slot_by_filename(*fileName);
    if (i < 0)
        return SEC_NO_SUCH_PLUGIN;
    releaseSlot(i);
    std::free(*fileName);
    *fileName = nullptr;
    return SEC_OK;
}

int sec_client_initialize(sec_ctx **ctx, sec_callback *callbacks)
{
    return initDefault(ctx, callbacks, CtxKind::Client);
}

int sec_server_initialize(sec_ctx **ctx, sec_callback *callbacks)
{
    return initDefault(ctx, callbacks, CtxKind::Server);
}

int sec_admin_initialize(sec_ctx **ctx, sec_callback *callbacks)
{
    return initDefault(ctx, callbacks, CtxKind::Admin);
}

int sec_client_initialize2(sec_ctx **ctx, sec_callback *callbacks, const char *fileName)
{
    return initNamed(ctx, callbacks, fileName, CtxKind::Client);
}

int sec_server_initialize2(sec_ctx **ctx, sec_callback *callbacks, const char *fileName)
{
    return initNamed(ctx, callbacks, fileName, CtxKind::Server);
}

int sec_admin_initialize2(sec_ctx **ctx, sec_callback *callbacks, const char *fileName)
{
    return initNamed(ctx, callbacks, fileName, CtxKind::Admin);
}

int sec_client_start(sec_ctx *ctx, char **token, int *len)
{
    if (ops(ctx) == nullptr || token == nullptr || len == nullptr)
        return SEC_BAD_ARGS;
    return ctx->ops->client_start(ctx, token, len);
}

int sec_client_step(sec_ctx *ctx, char *in, int inLen, char **token, int *len)
{
    // Only the context and the output pointers are checked; the incoming token and its length
    // reach the plug-in unchanged, even when null or zero.
    if (ops(ctx) == nullptr || token == nullptr || len == nullptr)
        return SEC_BAD_ARGS;
    return ctx->ops->client_step(ctx, in, inLen, token, len);
}

int sec_server_start(sec_ctx *ctx, char *in, int inLen, char **token, int *len)
{
    if (ops(ctx) == nullptr || token == nullptr || len == nullptr)
        return SEC_BAD_ARGS;
    return ctx->ops->server_start(ctx, in, inLen, token, len);
}

int sec_server_step(sec_ctx *ctx, char *in, int inLen, char **token, int *len)
{
    if (ops(ctx) == nullptr || token == nullptr || len == nullptr)
        return SEC_BAD_ARGS;
    return ctx->ops->server_step(ctx, in, inLen, token, len);
}

int sec_client_finalize(sec_ctx **ctx)
{
    return finalizeContext(ctx, true);
}

int sec_server_finalize(sec_ctx **ctx)
{
    return finalizeContext(ctx, false);
}

int sec_local_username(sec_ctx *ctx, char **name)
{
    if (ops(ctx) == nullptr || name == nullptr)
        return SEC_BAD_ARGS;
    return ctx->ops->local_username(ctx, name);
}

int sec_remote_username(sec_ctx *ctx, char **name)
{
    if (ops(ctx) == nullptr || name == nullptr)
        return SEC_BAD_ARGS;
    return ctx->ops->remote_username(ctx, name);
}

int sec_encrypt(sec_ctx *ctx, char *data, int len, char **out, int *outLen)
{
    if (ops(ctx) == nullptr || data == nullptr || out == nullptr || outLen == nullptr || len == 0)
        return SEC_BAD_ARGS;
    // Both directions must be present, so a plug-in that can encrypt but not decrypt counts as
    // having no encryption at all. sec_decrypt applies the same test, and sec_crypt_isimpl lets a
    // caller ask beforehand.
    if (ctx->ops->encrypt == nullptr || ctx->ops->decrypt == nullptr)
        return SEC_NOT_IMPLEMENTED;
    return ctx->ops->encrypt(ctx, data, len, out, outLen);
}

int sec_decrypt(sec_ctx *ctx, char *data, int len, char **out, int *outLen)
{
    if (ops(ctx) == nullptr || data == nullptr || out == nullptr || outLen == nullptr || len == 0)
        return SEC_BAD_ARGS;
    if (ctx->ops->encrypt == nullptr || ctx->ops->decrypt == nullptr)
        return SEC_NOT_IMPLEMENTED;
    return ctx->ops->decrypt(ctx, data, len, out, outLen);
}

int sec_sign(sec_ctx *ctx, char *data, int len, char **sig, int *sigLen)
{
    if (ops(ctx) == nullptr || data == nullptr || sig == nullptr || sigLen == nullptr || len == 0)
        return SEC_BAD_ARGS;
    // Signing follows the same pair rule: sign without verify, or the reverse, is treated as not
    // implemented.
    if (ctx->ops->sign == nullptr || ctx->ops->verify == nullptr)
        return SEC_NOT_IMPLEMENTED;
    return ctx->ops->sign(ctx, data, len, sig, sigLen);
}

int sec_verify(sec_ctx *ctx, char *data, int len, char *sig, int sigLen)
{
    if (ops(ctx) == nullptr || data == nullptr || sig == nullptr || len == 0 || sigLen == 0)
        return SEC_BAD_ARGS;
    if (ctx->ops->sign == nullptr || ctx->ops->verify == nullptr)
        return SEC_NOT_IMPLEMENTED;
    return ctx->ops->verify(ctx, data, len, sig, sigLen);
}

int sec_get_cred(sec_ctx *ctx, char **cred, int *len)
{
    if (ops(ctx) == nullptr || cred == nullptr || len == nullptr)
        return SEC_BAD_ARGS;
    if (ctx->ops->get_cred == nullptr)
        return SEC_NOT_IMPLEMENTED;
    return ctx->ops->get_cred(ctx, cred, len);
}

int sec_set_cred(sec_ctx *ctx, char *cred, int len)
{
    // cred is not checked here, so a null credential is left for the plug-in to judge.
    if (ops(ctx) == nullptr)
        return SEC_BAD_ARGS;
    if (ctx->ops->set_cred == nullptr)
        return SEC_NOT_IMPLEMENTED;
    return ctx->ops->set_cred(ctx, cred, len);
}

// Operations that take only the context.
#define SEC_CTX_ONLY(call, op)                   \
    int call(sec_ctx *ctx)                       \
    {                                            \
        if (ops(ctx) == nullptr)                 \
            return SEC_BAD_ARGS;                 \
        if (ctx->ops->op == nullptr)             \
            return SEC_NOT_IMPLEMENTED;          \
        return ctx->ops->op(ctx);                \
    }

// Each line defines one exported function. A null context is reported before an empty slot, so
// SEC_NOT_IMPLEMENTED is returned only for a usable context.
SEC_CTX_ONLY(sec_save_cred, save_cred)
SEC_CTX_ONLY(sec_read_cred, read_cred)
SEC_CTX_ONLY(sec_remove_cred, remove_cred)
SEC_CTX_ONLY(sec_clear_cred, clear_cred)
#undef SEC_CTX_ONLY

int sec_failreason(sec_ctx *ctx, int *reason)
{
    if (ops(ctx) == nullptr || reason == nullptr)
        return SEC_BAD_ARGS;
    if (ctx->ops->failreason == nullptr)
        return SEC_NOT_IMPLEMENTED;
    return ctx->ops->failreason(ctx, reason);
}

int sec_authtokentype(sec_ctx *ctx, int *result)
{
    if (ops(ctx) == nullptr || result == nullptr)
        return SEC_BAD_ARGS;
    if (ctx->ops->authtokentype == nullptr)
        return SEC_NOT_IMPLEMENTED;
    return ctx->ops->authtokentype(ctx, result);
}

int sec_crypt_isimpl(sec_ctx *ctx)
{
    if (ops(ctx) == nullptr)
        return SEC_BAD_ARGS;
    // A missing pair is answered with SEC_GENERIC, not with the SEC_NOT_IMPLEMENTED that the
    // operations themselves return.
    return ctx->ops->encrypt != nullptr && ctx->ops->decrypt != nullptr ? SEC_OK : SEC_GENERIC;
}

int sec_sign_isimpl(sec_ctx *ctx)
{
    if (ops(ctx) == nullptr)
        return SEC_BAD_ARGS;
    return ctx->ops->sign != nullptr && ctx->ops->verify != nullptr ? SEC_OK : SEC_GENERIC;
}

// Administration calls: the context, then the operation's own arguments unchanged.
#define SEC_ADMIN(call, op, params, args)        \
    int call params                              \
    {                                            \
        if (ops(ctx) == nullptr)                 \
            return SEC_BAD_ARGS;                 \
        if (ctx->ops->op == nullptr)             \
            return SEC_NOT_IMPLEMENTED;          \
        return ctx->ops->op args;                \
    }

// The untyped arguments are neither checked nor read here; their meaning is a matter between the
// caller and the plug-in.
SEC_ADMIN(sec_get_users, get_users, (sec_ctx * ctx, void *a, int n, void *b, void *c),
          (ctx, a, n, b, c))
SEC_ADMIN(sec_is_user, is_user, (sec_ctx * ctx, void *a), (ctx, a))
SEC_ADMIN(sec_add_user, add_user, (sec_ctx * ctx, void *a), (ctx, a))
SEC_ADMIN(sec_del_user, del_user, (sec_ctx * ctx, void *a), (ctx, a))
SEC_ADMIN(sec_modify_user, modify_user, (sec_ctx * ctx, void *a), (ctx, a))
SEC_ADMIN(sec_is_group, is_group, (sec_ctx * ctx, void *a), (ctx, a))
SEC_ADMIN(sec_is_groupmember, is_groupmember, (sec_ctx * ctx, void *a, void *b), (ctx, a, b))
SEC_ADMIN(sec_group_getusers, group_getusers, (sec_ctx * ctx, void *a, void *b, void *c),
          (ctx, a, b, c))
SEC_ADMIN(sec_user_getgroups, user_getgroups, (sec_ctx * ctx, void *a, void *b, void *c),
          (ctx, a, b, c))
SEC_ADMIN(sec_get_groups, get_groups, (sec_ctx * ctx, void *a, int n, void *b, void *c),
          (ctx, a, n, b, c))
#undef SEC_ADMIN

int sec_capabilities(sec_ctx *ctx, char **name, int *capabilities)
{
    if (ctx == nullptr)
        return SEC_BAD_ARGS;
    const sec_plugin_table *t = ctx->ops;
    if (t == nullptr)
        return SEC_NO_DEFAULT;
    // Either output may be null when it is not wanted. *name becomes a heap copy that the caller
    // must free, or null if the plug-in gave no name. If the copy fails, the capabilities are not
    // written.
    if (name != nullptr) {
        *name = nullptr;
        if (t->name != nullptr) {
            *name = strdup(t->name);
            if (*name == nullptr)
                return SEC_NOMEM;
        }
    }
    if (capabilities != nullptr) {
        // A bit is set only when its whole group of functions is present: 1 for user look-up, 2
        // for user changes, 4 for groups. Look-up and groups without changes give 1 + 4 = 5.
        int bits = 0;
        if (t->get_users != nullptr && t->is_user != nullptr)
            bits |= 1;
        if (t->add_user != nullptr && t->del_user != nullptr && t->modify_user != nullptr)
            bits |= 2;
        if (t->is_group != nullptr && t->is_groupmember != nullptr &&
            t->group_getusers != nullptr && t->user_getgroups != nullptr &&
            t->get_groups != nullptr)
            bits |= 4;
        *capabilities = bits;
    }
    return SEC_OK;
}

// Takes the address of the caller's pointer, not the buffer itself. The pointer is cleared after
// the free, so a second call with the same address does nothing.
void *sec_free(void *bufferAddress)
{
    auto **p = static_cast<void **>(bufferAddress);
    if (p != nullptr && *p != nullptr) {
        std::free(*p);
        *p = nullptr;
    }
    return bufferAddress;
}

void *sec_malloc(size_t size)
{
    return std::malloc(size);
}

int sec_get_errmsg(int code, char *buffer)
{
    if (buffer == nullptr)
        return SEC_BAD_ARGS;
    // A code outside the table leaves the buffer untouched and still returns SEC_OK, so the caller
    // should set the buffer to something sensible beforehand.
    if (code < 0 || code > SEC_BAD_PARAM)
        return SEC_OK;
    // The text for this code is put together here from the saved loader message, which remains
    // until a later failed load replaces it.
    if (code == SEC_DLERROR) {
        std::string text = "dlerror() : ";
        text += lastDlError.empty() ? "no loader error reported" : lastDlError;
        std::memcpy(buffer, text.c_str(), text.size() + 1);
    } else {
        std::strcpy(buffer, kErrTexts[code]);
    }
    return SEC_OK;
}

int sec_callcallback(sec_callback *callbacks, int id, void *first, void *second)
{
    if (callbacks == nullptr || first == nullptr)
        return SEC_GENERIC;
    // The first entry with the id decides, even if its function is null. A callback returns 0 for
    // success; any other value becomes SEC_GENERIC. Note that second may be null, as only first is
    // checked.
    for (sec_callback *cb = callbacks; cb->id != 0; cb++) {
        if (cb->id == id) {
            if (cb->func == nullptr)
                return SEC_GENERIC;
            return cb->func(cb->id, cb->data, first, second) == 0 ? SEC_OK : SEC_GENERIC;
        }
    }
    return SEC_GENERIC;
}

int sec_ctx_getplugindata(sec_ctx *ctx, void **data)
{
    if (ctx == nullptr || data == nullptr)
        return SEC_BAD_ARGS;
    *data = ctx->plugindata;
    return SEC_OK;
}

// Hands out the context's own list, not a new copy: it must not be freed by the receiver and is
// gone once the context is finalised.
int sec_ctx_getcallbacks(sec_ctx *ctx, sec_callback **callbacks)
{
    if (ctx == nullptr || callbacks == nullptr)
        return SEC_BAD_ARGS;
    *callbacks = ctx->callbacks;
    return SEC_OK;
}

int sec_ctx_setplugindata(sec_ctx *ctx, void *data)
{
    if (ctx == nullptr)
        return SEC_BAD_ARGS;
    // The previous pointer is simply replaced; whoever set it remains responsible for freeing what
    // it referred to.
    ctx->plugindata = data;
    return SEC_OK;
}

}  // extern "C"

namespace kiv {

// Counts occupied slots, not references: loading the same default plug-in twice still counts as 1.
// The value is -1 while the framework is not set up.
int secPluginCount()
{
    return pluginCount;
}

int secDefaultRefs()
{
    sec_plugin *p = get_default_plugin();
    return p == nullptr ? -1 : p->refcount;
}

// Gives -1 when no slot holds that name, so the result cannot be confused with a real count, which
// is at least 1.
int secPluginRefs(const char *fileName)
{
    sec_plugin *p = get_plugin_by_filename(fileName);
    return p == nullptr ? -1 : p->refcount;
}

}  // namespace kiv
