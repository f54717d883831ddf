/* Context switch between kit coroutines (x86-64 System V).
   void lumora_ctx_switch(void** save_sp, void* new_sp)
   Saves the callee-saved registers and the FPU/SSE control words on the
   current stack, stores the stack pointer, and resumes the other context. */
	.text
	.globl	lumora_ctx_switch
	.type	lumora_ctx_switch, @function
lumora_ctx_switch:
	.cfi_startproc
	pushq	%rbp
	pushq	%rbx
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	subq	$16, %rsp
	fnstcw	(%rsp)
	stmxcsr	8(%rsp)
	movq	%rsp, (%rdi)
	movq	%rsi, %rsp
	fldcw	(%rsp)
	ldmxcsr	8(%rsp)
	addq	$16, %rsp
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbx
	popq	%rbp
	ret
	.cfi_endproc
	.size	lumora_ctx_switch, .-lumora_ctx_switch

/* First entry of a new context: r12 = function, r13 = argument. The
   function never returns. */
	.globl	lumora_ctx_trampoline
	.type	lumora_ctx_trampoline, @function
lumora_ctx_trampoline:
	.cfi_startproc
	.cfi_undefined rip
	movq	%r13, %rdi
	callq	*%r12
	ud2
	.cfi_endproc
	.size	lumora_ctx_trampoline, .-lumora_ctx_trampoline

	.section .note.GNU-stack,"",@progbits
