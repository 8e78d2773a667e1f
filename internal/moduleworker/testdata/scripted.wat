;; An engine steered by the first byte of its input. The input buffer starts at 1024; anything
;; not listed below is echoed: the output is the input itself.
;;   'R' + 8 bytes  handle returns those 8 bytes (little-endian) as its packed result
;;   'L'            loops forever
;;   'G' + u32      grows memory by that many pages; output: memory.grow's result (4 bytes)
;;   'T'            traps (unreachable)
;;   'D'            recurses without end
;;   'P' + u32      moves the input buffer to that address for later calls; echoes
;;   'I'            output: how many times _initialize ran (4 bytes)
(module
  (memory (export "memory") 3 1000)
  (global $input (mut i32) (i32.const 1024))
  (global $inits (mut i32) (i32.const 0))
  (func (export "_initialize")
    (global.set $inits (i32.add (global.get $inits) (i32.const 1))))
  (func (export "input_ptr") (result i32) (global.get $input))
  (func $recurse (param i32) (result i32)
    (i32.add (call $recurse (local.get 0)) (i32.const 1)))
  (func (export "handle") (param $len i32) (result i64)
    (local $at i32) (local $op i32) (local $arg i32)
    (local.set $at (global.get $input))
    (local.set $op (i32.load8_u (local.get $at)))
    (local.set $arg (i32.load (i32.add (local.get $at) (i32.const 1))))
    (if (i32.eq (local.get $op) (i32.const 82))
      (then (return (i64.load (i32.add (local.get $at) (i32.const 1))))))
    (if (i32.eq (local.get $op) (i32.const 76))
      (then (loop $spin (br $spin))))
    (if (i32.eq (local.get $op) (i32.const 71))
      (then
        (i32.store (i32.const 0) (memory.grow (local.get $arg)))
        (return (i64.const 4))))
    (if (i32.eq (local.get $op) (i32.const 84))
      (then unreachable))
    (if (i32.eq (local.get $op) (i32.const 68))
      (then (drop (call $recurse (i32.const 0)))))
    (if (i32.eq (local.get $op) (i32.const 80))
      (then (global.set $input (local.get $arg))))
    (if (i32.eq (local.get $op) (i32.const 73))
      (then
        (i32.store (i32.const 0) (global.get $inits))
        (return (i64.const 4))))
    (i64.or
      (i64.shl (i64.extend_i32_u (local.get $at)) (i64.const 32))
      (i64.extend_i32_u (local.get $len))))
)
