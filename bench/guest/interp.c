/* A tiny stack bytecode interpreter, the kind of switch-dispatch loop that
 * script engines and command parsers are built around. Compiled as Thumb. */
#include "bench.h"

enum {
  OP_HALT,
  OP_PUSH8,  /* imm8: push it */
  OP_LOAD,   /* var: push it */
  OP_STORE,  /* var: pop into it */
  OP_ADD,
  OP_SUB,
  OP_MUL,
  OP_XOR,
  OP_SHL,    /* imm8 */
  OP_SHR,    /* imm8 */
  OP_DUP,
  OP_DROP,
  OP_JNZ,    /* rel8 from the next instruction: pop, jump when not zero */
  OP_JMP,    /* rel8 */
  OP_CALL,   /* abs8 */
  OP_RET,
  OP_AND,
  OP_DEC,    /* var: decrement it and push the new value */
  OP_LT,     /* push a < b */
};

#define STACK_SIZE 32u
#define CALL_DEPTH 8u
#define VARIABLES 4u

/* v0 = hash, v1 = counter; 120 iterations of a mixing subroutine, with a
 * second subroutine that branches on the low bit. */
static const u8 program[] = {
    /*  0 */ OP_PUSH8, 120,
    /*  2 */ OP_STORE, 1,
    /*  4 */ OP_LOAD, 0,
    /*  6 */ OP_CALL, 17,
    /*  8 */ OP_CALL, 36,
    /* 10 */ OP_STORE, 0,
    /* 12 */ OP_DEC, 1,
    /* 14 */ OP_JNZ, (u8)-12,
    /* 16 */ OP_HALT,
    /* 17: h -> h ^ h << 5 ^ ..., plus the counter, times 157 */
    /* 17 */ OP_DUP,
    /* 18 */ OP_SHL, 5,
    /* 20 */ OP_XOR,
    /* 21 */ OP_DUP,
    /* 22 */ OP_SHR, 7,
    /* 24 */ OP_XOR,
    /* 25 */ OP_LOAD, 1,
    /* 27 */ OP_ADD,
    /* 28 */ OP_PUSH8, 157,
    /* 30 */ OP_MUL,
    /* 31 */ OP_DUP,
    /* 32 */ OP_SHL, 17,
    /* 34 */ OP_XOR,
    /* 35 */ OP_RET,
    /* 36: odd values lose 99, even values gain their low byte */
    /* 36 */ OP_DUP,
    /* 37 */ OP_PUSH8, 1,
    /* 39 */ OP_AND,
    /* 40 */ OP_JNZ, 7,
    /* 42 */ OP_DUP,
    /* 43 */ OP_PUSH8, 255,
    /* 45 */ OP_AND,
    /* 46 */ OP_ADD,
    /* 47 */ OP_RET,
    /* 48 */ OP_RET,
    /* 49 */ OP_PUSH8, 99,
    /* 51 */ OP_SUB,
    /* 52 */ OP_DUP,
    /* 53 */ OP_PUSH8, 200,
    /* 55 */ OP_LT,
    /* 56 */ OP_DROP,
    /* 57 */ OP_RET,
};

struct machine {
  u32 stack[STACK_SIZE];
  u32 returns[CALL_DEPTH];
  u32 vars[VARIABLES];
  u32 sp, rp, pc, steps;
};

static u32 pop(struct machine *m) { return m->stack[--m->sp & (STACK_SIZE - 1)]; }
static void push(struct machine *m, u32 value) { m->stack[m->sp++ & (STACK_SIZE - 1)] = value; }
static u32 operand(struct machine *m) { return program[m->pc++ % sizeof program]; }
static u32 relative(u32 pc, u32 byte) { return pc + (u32)(int)(signed char)byte; }

static void execute(struct machine *m) {
  for (;;) {
    m->steps++;
    u32 op = operand(m);
    u32 a, b;
    switch (op) {
      case OP_HALT: return;
      case OP_PUSH8: push(m, operand(m)); break;
      case OP_LOAD: push(m, m->vars[operand(m) % VARIABLES]); break;
      case OP_STORE: a = operand(m); m->vars[a % VARIABLES] = pop(m); break;
      case OP_ADD: b = pop(m); a = pop(m); push(m, a + b); break;
      case OP_SUB: b = pop(m); a = pop(m); push(m, a - b); break;
      case OP_MUL: b = pop(m); a = pop(m); push(m, a * b); break;
      case OP_XOR: b = pop(m); a = pop(m); push(m, a ^ b); break;
      case OP_AND: b = pop(m); a = pop(m); push(m, a & b); break;
      case OP_LT: b = pop(m); a = pop(m); push(m, a < b); break;
      case OP_SHL: a = operand(m); push(m, pop(m) << (a & 31u)); break;
      case OP_SHR: a = operand(m); push(m, pop(m) >> (a & 31u)); break;
      case OP_DUP: a = pop(m); push(m, a); push(m, a); break;
      case OP_DROP: (void)pop(m); break;
      case OP_JNZ:
        a = operand(m);
        if (pop(m) != 0) m->pc = relative(m->pc, a);
        break;
      case OP_JMP: a = operand(m); m->pc = relative(m->pc, a); break;
      case OP_CALL:
        a = operand(m);
        m->returns[m->rp++ & (CALL_DEPTH - 1)] = m->pc;
        m->pc = a;
        break;
      case OP_RET: m->pc = m->returns[--m->rp & (CALL_DEPTH - 1)]; break;
      case OP_DEC: a = operand(m) % VARIABLES; push(m, --m->vars[a]); break;
      default: return; /* an unknown opcode ends the program, as a bad script would */
    }
  }
}

u32 run_interpreter(u32 seed) {
  struct machine m;
  for (u32 i = 0; i < STACK_SIZE; ++i) m.stack[i] = 0;
  for (u32 i = 0; i < CALL_DEPTH; ++i) m.returns[i] = 0;
  for (u32 i = 0; i < VARIABLES; ++i) m.vars[i] = seed + i;
  m.sp = m.rp = m.pc = m.steps = 0;
  execute(&m);
  return m.vars[0] ^ (m.steps << 16) ^ m.sp;
}
