// The JavaScript engine as the server builds it, refused a block at each
// point where a script asks for one: the budgets refuse blocks at any of them.
// Refused there, the engine must throw, free what it made and go on; the
// parser and the compiler, which cannot, are stopped at their next token
// instead. Each script runs again and again in one context, as a resource's
// do, with one more of its blocks refused each time.
#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <quickjs.h>

namespace
{
// Each entry is one expression whose value must turn into a non-empty JSON text, the same on each
// run in one context: RefuseEachBlockOf compares the first run's text with the last one's. The
// work sits in functions called at once, so that a run leaves no variables behind for the next.
const char* Scripts[] = {
    // JSON both ways
    R"((function () { const o = {a: [1, 2, {b: 'x', c: [true, null]}], d: {e: 1.5, f: 'y'.repeat(40)}};
        const s = JSON.stringify(o, null, 2);
        const back = JSON.parse(s, (k, v) => typeof v === 'number' ? v + 1 : v);
        return [back, s.length]; })())",
    R"((function () { try { JSON.parse('{"a":[1,2,{"b":'); } catch (e) {}
        return JSON.parse('[{"k":"v","n":[1,2,3]},"s",1e3]').length; })())",
    R"((function () { const c = {}; c.self = c; try { JSON.stringify(c); } catch (e) {}
        const src = JSON.stringify({a: Array.from({length: 20}, (_, i) => ({i, s: 'v' + i, n: null, b: i % 2 === 0}))});
        return [JSON.parse(src).a.length, JSON.stringify({toJSON() { return [1, {x: 2}]; }}),
                JSON.stringify(JSON.parse(src), ['a', 'i'], '\t').length, JSON.stringify('\u2028\ud800')]; })())",
    // promises, async functions, generators
    R"((async function () { const f = async (x) => { await null; return x * 2; }; let t = 0;
        for (let i = 0; i < 5; ++i) t += await f(i);
        const all = await Promise.all([f(1), Promise.resolve(2), new Promise(r => r(3))]);
        try { await Promise.reject(new Error('no')); } catch (e) {}
        return t + all.length; })())",
    R"((async function () { const settled = await Promise.allSettled([Promise.reject(new Error('e')), 1]);
        const any = await Promise.any([Promise.reject(1), 2]);
        const race = await Promise.race([new Promise(r => r('a')), 'b']); let caught;
        try { await Promise.any([Promise.reject(3)]); } catch (e) { caught = e.errors; }
        return [settled.map(x => x.status), any, race, caught]; })())",
    R"((function () { const order = [];
        Promise.resolve().then(() => order.push(1)).then(() => { throw new Error('x'); })
            .catch(e => order.push(e.message)).finally(() => order.push(3));
        return order; })())",
    R"((function () { function* g(n) { for (let i = 0; i < n; ++i) yield i; } let s = 0;
        for (const v of g(10)) s += v;
        return [...g(3)].concat(s); })())",
    R"((async function () { async function* ag() { yield 1; await null; yield 2; } const out = [];
        for await (const v of ag()) out.push(v);
        return out; })())",
    // texts and regular expressions
    R"((function () { const s = `a${1 + 1}b${'c'.repeat(3)}`;
        return [s.split('b'), s.replace(/c+/g, m => m.length), s.padStart(20, '-'), s.toUpperCase(),
                s.match(/(\w)(\d)/), s.at(-1), encodeURIComponent('ä &'), s.normalize()].join('|'); })())",
    R"((function () { const m = '2024-05 and 2025-06'.matchAll(/(\d{4})-(\d{2})/g);
        const r = new RegExp('(a|b)+' + 'c'.repeat(3), 'gi'); const tag = (st, ...v) => st.raw.join('/') + v;
        return [...m].map(x => x[1]).concat(/(?<y>\d{4})-(?<m>\d{2})/u.exec('1999-12').groups.y,
                'xxABCCCabccc'.replace(r, '[$1|$&]'), tag`a${1}b${2}`, /(?=a)b|c/.test('c')); })())",
    // arrays, objects, classes, collections
    R"((function () { const a = Array.from({length: 30}, (_, i) => i * 7 % 11); a.sort((x, y) => x - y);
        const b = a.map(x => x * 2).filter(x => x % 3).reduce((s, x) => s + x, 0);
        const c = a.splice(2, 5, 'x', 'y');
        return [b, c, a.flat(), a.includes('x'), a.indexOf(4), a.slice(-3), Object.entries({p: 1, q: 2}),
                [3, 1, 2].sort(), [1, [2, [3, [4]]]].flat(Infinity)]; })())",
    R"((function () { class A { #p = 1; constructor(x) { this.x = x; } get p() { return this.#p; }
                        static make() { return new A(2); } }
        class B extends A { constructor() { super(3); this.y = [this.x]; } toString() { return 'B' + super.p; } }
        const o = {...new B(), z: 1}; const {x, ...rest} = o;
        return String(new B()) + A.make().p + x + Object.keys(rest); })())",
    R"((function () { const m = new Map([[1, 'a'], ['k', {}]]); const s = new Set([1, 2, 2, 3]);
        const w = new WeakMap(); const key = {}; w.set(key, 1); m.set(s, w); const sym = Symbol('s');
        const o = {[sym]: 1}; Object.defineProperty(o, 'g', {get() { return this.v ?? 3; }, enumerable: true});
        o.v ||= 4; const r = new WeakRef(o); new FinalizationRegistry(() => {}).register(o, 1);
        return [m.size, [...s], w.get(key), o[sym], o.g, o?.missing?.deep, Reflect.ownKeys(o).length,
                r.deref() === o, Symbol.for('k').description]; })())",
    R"((function () { const p = new Proxy({}, {get(t, k) { return k === 'n' ? 7 : Reflect.get(t, k); },
            ownKeys() { return ['a']; },
            getOwnPropertyDescriptor() { return {value: 1, enumerable: true, configurable: true}; }});
        return [p.n, Object.keys(p), String(10n ** 30n + 1n), String(2n ** 70n % 7n), typeof p]; })())",
    R"((function () { const t = new Float64Array(16).map((_, i) => i / 3); const u = new Uint8Array(t.buffer, 8, 8);
        const dv = new DataView(t.buffer);
        return [t.join(), u.reverse().join(), dv.getFloat64(8, true), Array.prototype.slice.call(u, 2)]; })())",
    // errors, closures, and code compiled while the script runs
    R"((function () { const out = []; try { null.x; } catch (e) { out.push(e.name, e.stack.length > 0); }
        try { throw new RangeError('r', {cause: 1}); } catch (e) { out.push(e.cause); }
        const fns = []; for (let i = 0; i < 5; ++i) fns.push(() => i);
        return out.concat(fns.map(f => f())); })())",
    R"((function () { const f = new Function('a', 'b', 'return a + b * 2');
        const g = eval('(x => { let s = 0; for (const v of x) s += v; return s; })');
        return [f(1, 2), g([1, 2, 3]), eval('var q = {k: [1, 2]}; q.k.length'), (0, eval)('typeof globalThis')]; })())",
    R"((function () { return eval('function big(n) { switch (n) { case 1: return "one"; case 2: return `two${n}`;' +
        ' default: { let [a, {b}] = [n, {b: n}]; return a + b; } } }' +
        ' label: for (let i = 0; i < 3; ++i) { for (;;) { if (i) continue label; break; } }' +
        ' class K { static #s = 1; static s() { return K.#s; } } big(3) + K.s()'); })())",
    R"((function () { const d = new Date(2020, 1, 29, 12, 30);
        return [d.toISOString(), Date.UTC(2000, 0), Math.max(...[3, 9, 1]), (1234.5678).toFixed(2),
                Number('0x1f'), parseFloat('3.5e2')]; })())",
};

// Which blocks are refused: the one numbered `refuseAt` since the plan was
// armed, or (fromThenOn) that one and every one after it.
struct RefusalPlan
{
    // Null until the engine exists and again once it is gone; Refuses then skips the question
    // about compiling.
    JSRuntime* runtime = nullptr;
    // While this is false, requests are neither counted nor refused, which keeps setup and
    // collection out of the numbering.
    bool armed = false;
    bool fromThenOn = false;
    // Set back to 0 at each arming, so that the same number means the same point of the script.
    uint64_t count = 0;
    // Counts from 1; 0 refuses nothing and makes an armed run a pure count.
    uint64_t refuseAt = 0;
};

// Counts one request for a block and answers whether to refuse it. With refuseAt 3, requests 1 and
// 2 pass and 3 is refused; 4 passes again, unless fromThenOn is set.
bool Refuses(RefusalPlan& plan)
{
    if (!plan.armed)
        return false;
    ++plan.count;
    if (plan.refuseAt == 0 || plan.count < plan.refuseAt || (plan.count > plan.refuseAt && !plan.fromThenOn))
        return false;
    // A block asked for by the parser or compiler is granted after all, and the compilation is
    // told to stop instead. A null pointer here would hit code that cannot recover from it.
    if (plan.runtime && JS_IsCompiling(plan.runtime))
    {
        JS_AbortCompile(plan.runtime);
        return false;
    }
    return true;
}

// `opaque` is the plan's address, given to JS_NewRuntime2 by the Engine constructor.
RefusalPlan& PlanOf(JSMallocState* state)
{
    return *static_cast<RefusalPlan*>(state->opaque);
}

void* Allocate(JSMallocState* state, size_t size)
{
    if (Refuses(PlanOf(state)))
        return nullptr;
    void* block = std::malloc(size);
    if (block)
    {
        // The engine leaves these two totals to its allocator. LiveBlocks reads malloc_count back,
        // so a step missed here or in Free would look like a leak.
        ++state->malloc_count;
        state->malloc_size += malloc_usable_size(block);
    }
    return block;
}

void Free(JSMallocState* state, void* block)
{
    if (!block)
        return;
    // The size must be read before the block is freed; it is the same measure that Allocate added,
    // so the total returns to where it was.
    --state->malloc_count;
    state->malloc_size -= malloc_usable_size(block);
    std::free(block);
}

void* Reallocate(JSMallocState* state, void* block, size_t size)
{
    // QuickJS expects realloc to cover all cases: no block means a new one, which Allocate counts
    // and may refuse, and size 0 means a free.
    if (!block)
        return size == 0 ? nullptr : Allocate(state, size);
    if (size == 0)
    {
        Free(state, block);
        return nullptr;
    }
    size_t before = malloc_usable_size(block);
    // Only growth past the usable size can be refused. A block with 40 usable bytes asked to hold
    // 36 is neither counted nor refused; asked to hold 48, it is. After a refusal the old block is
    // untouched and still the engine's.
    if (size > before && Refuses(PlanOf(state)))
        return nullptr;
    void* moved = std::realloc(block, size);
    // One block replaces another, so malloc_count stays. If realloc fails, the old block lives on
    // and the size stays too.
    if (moved)
        state->malloc_size = state->malloc_size - before + malloc_usable_size(moved);
    return moved;
}

size_t UsableSize(const void* block)
{
    return malloc_usable_size(const_cast<void*>(block));
}

// One runtime with one context, whose blocks all go through the plan. The plan must outlive the
// engine: the allocator reads it until the runtime is freed, and the destructor writes to it.
class Engine
{
public:
    explicit Engine(RefusalPlan& plan) : plan(plan)
    {
        static const JSMallocFunctions allocator{Allocate, Free, Reallocate, UsableSize};
        // The plan is still unarmed at this point, so the blocks of the runtime and the context
        // themselves are not part of the test.
        runtime = JS_NewRuntime2(&allocator, &plan);
        plan.runtime = runtime;
        context = JS_NewContext(runtime);
    }

    ~Engine()
    {
        // The context goes first, since it belongs to the runtime and must not outlast it.
        JS_FreeContext(context);
        // What is left is the finding already reported; freeing it would abort.
        if (!leaked)
            JS_FreeRuntime(runtime);
        plan.runtime = nullptr;
    }

    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Runs the script with its jobs and returns what it gave, as JSON, or
    // nothing when it threw.
    std::string Run(const char* script)
    {
        JSValue result = JS_Eval(context, script, std::strlen(script), "refusal.js", JS_EVAL_TYPE_GLOBAL);
        // The bound ends a script whose jobs keep queueing new ones, which would otherwise hang
        // the test.
        for (int i = 0; i < 10'000 && JS_IsJobPending(runtime); ++i)
        {
            JSContext* jobContext = nullptr;
            // A job that throws leaves its exception pending; it is taken out and freed so that
            // the next job starts without it.
            if (JS_ExecutePendingJob(runtime, &jobContext) < 0)
                JS_FreeValue(context, JS_GetException(context));
        }
        // An async script gives what its promise settled with.
        int state = JS_PromiseState(context, result);
        // The state is negative for a value that is no promise, so results of plain scripts pass
        // through unchanged.
        if (state >= 0)
        {
            // A promise that was rejected, or is still waiting after the jobs, counts as a throw
            // and gives an empty text. The settled value is fetched before the promise that holds
            // it is freed.
            JSValue settled = state == JS_PROMISE_FULFILLED ? JS_PromiseResult(context, result) : JS_EXCEPTION;
            JS_FreeValue(context, result);
            result = settled;
        }
        // The text is made after the jobs have run, so the script that returns `order` at once
        // still gives [1,"x",3], filled in by its promise callbacks.
        std::string text = TextOf(result);
        JS_FreeValue(context, result);
        // Clears whatever exception the script or TextOf left pending. Left in the context, it
        // would be counted by LiveBlocks as a kept block.
        JS_FreeValue(context, JS_GetException(context));
        return text;
    }

    // Blocks in use once every cycle is collected.
    int64_t LiveBlocks()
    {
        // Without this, cycles that are garbage but not yet collected would make the count differ
        // from run to run.
        JS_RunGC(runtime);
        JSMemoryUsage usage;
        JS_ComputeMemoryUsage(runtime, &usage);
        return usage.malloc_count;
    }

    void MarkLeaked() { leaked = true; }

private:
    std::string TextOf(JSValueConst value)
    {
        if (JS_IsException(value))
            return {};
        JSValue json = JS_JSONStringify(context, value, JS_UNDEFINED, JS_UNDEFINED);
        // Either step can fail when its block is refused; both failures end as an empty text, and
        // the frees below accept what a failed step leaves.
        const char* text = JS_IsException(json) ? nullptr : JS_ToCString(context, json);
        std::string copy = text ? text : "";
        JS_FreeCString(context, text);
        JS_FreeValue(context, json);
        return copy;
    }

    RefusalPlan& plan;
    JSRuntime* runtime = nullptr;
    JSContext* context = nullptr;
    bool leaked = false;
};

// Refuses each block of the script in turn, in one context. A first use may
// make a lazily made property for good, so only blocks that stay behind
// again on a second refusal at the same point count as kept.
void RefuseEachBlockOf(const char* script, bool fromThenOn)
{
    RefusalPlan plan;
    plan.fromThenOn = fromThenOn;
    // Declared after the plan, so it is destroyed before it.
    Engine engine(plan);
    std::string expected = engine.Run(script);
    ASSERT_FALSE(expected.empty()) << "the script itself fails";
    // A second run lets things that are made on first use settle before the blocks are counted.
    engine.Run(script);
    int64_t live = engine.LiveBlocks();

    // refuseAt is still 0, so this run refuses nothing and only counts how many blocks the script
    // asks for.
    plan.armed = true;
    plan.count = 0;
    engine.Run(script);
    plan.armed = false;
    uint64_t blocks = plan.count;

    for (uint64_t refused = 1; refused <= blocks; ++refused)
    {
        // Armed just around the run, so the collection in LiveBlocks can neither be refused nor
        // shift the numbering.
        auto runRefusing = [&] {
            plan.armed = true;
            plan.count = 0;
            plan.refuseAt = refused;
            engine.Run(script);
            plan.armed = false;
            return engine.LiveBlocks();
        };
        int64_t after = runRefusing();
        // Say 1000 blocks were live and 1002 are now. If a second refusal at the same point leaves
        // 1002 again, the two were made once for good and 1002 becomes the new baseline; if it
        // leaves 1004, each refusal loses two, which is a leak.
        if (after != live && runRefusing() != after)
        {
            // Must come before FAIL, which returns from the function and so runs the engine's
            // destructor.
            engine.MarkLeaked();
            FAIL() << "refusing block " << refused << " of " << blocks << " keeps blocks for good";
        }
        live = after;
    }
    // Unarmed again, in the context that has been through all the refusals: the script must give
    // the same text as at the start.
    EXPECT_EQ(engine.Run(script), expected) << "the engine no longer runs the script as before";
}
}

// One block is refused and the next ones are granted, so the engine has memory to build its error
// and unwind. A failure inside RefuseEachBlockOf returns from that function alone, and the
// remaining scripts are still tried.
TEST(JsEngineRefusalTest, ARefusedBlockAnywhereIsThrownAndLeavesNothingBehind)
{
    for (const char* script : Scripts)
    {
        SCOPED_TRACE(script);
        RefuseEachBlockOf(script, false);
    }
}

// Here the blocks for the error itself are refused too, so the paths that clean up must manage
// without getting any new memory.
TEST(JsEngineRefusalTest, EveryBlockRefusedFromAnyPointOnLeavesNothingBehind)
{
    for (const char* script : Scripts)
    {
        SCOPED_TRACE(script);
        RefuseEachBlockOf(script, true);
    }
}
