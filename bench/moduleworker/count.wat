;; handle counts up to the u32 at the start of its input, 9 instructions per step, and answers
;; with the input itself.
(module
  (memory (export "memory") 1)
  (func (export "input_ptr") (result i32) (i32.const 1024))
  (func (export "handle") (param $len i32) (result i64)
    (local $n i32) (local $i i32)
    (local.set $n (i32.load (i32.const 1024)))
    (block $done
      (loop $step
        (br_if $done (i32.ge_u (local.get $i) (local.get $n)))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $step)))
    (i64.or (i64.const 0x40000000000) (i64.extend_i32_u (local.get $len))))
)
