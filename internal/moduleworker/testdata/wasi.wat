;; Calls one WASI function per call, chosen and fed by the input. The input buffer starts at
;; 1024 and holds little-endian u32 values: the function's index in the list of imports below,
;; then up to four arguments (an i64 argument is given as a u32). The rest of the input is free
;; for the data the arguments point at. The output is the input buffer after the call, with the
;; function's errno written over the index.
(module
  (import "wasi_snapshot_preview1" "sched_yield" (func $sched_yield (result i32)))
  (import "wasi_snapshot_preview1" "proc_exit" (func $proc_exit (param i32)))
  (import "wasi_snapshot_preview1" "args_get" (func $args_get (param i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "args_sizes_get" (func $args_sizes_get (param i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "clock_time_get" (func $clock_time_get (param i32 i64 i32) (result i32)))
  (import "wasi_snapshot_preview1" "clock_res_get" (func $clock_res_get (param i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "environ_get" (func $environ_get (param i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "environ_sizes_get" (func $environ_sizes_get (param i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "fd_write" (func $fd_write (param i32 i32 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "fd_read" (func $fd_read (param i32 i32 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "fd_close" (func $fd_close (param i32) (result i32)))
  (import "wasi_snapshot_preview1" "fd_fdstat_get" (func $fd_fdstat_get (param i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "fd_fdstat_set_flags" (func $fd_fdstat_set_flags (param i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "fd_prestat_get" (func $fd_prestat_get (param i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "fd_prestat_dir_name" (func $fd_prestat_dir_name (param i32 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "random_get" (func $random_get (param i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "poll_oneoff" (func $poll_oneoff (param i32 i32 i32 i32) (result i32)))
  (memory (export "memory") 1)
  (func (export "input_ptr") (result i32) (i32.const 1024))
  (func (export "handle") (param $len i32) (result i64)
    (local $a i32) (local $b i32) (local $c i32) (local $d i32) (local $e i32)
    (local.set $a (i32.load (i32.const 1028)))
    (local.set $b (i32.load (i32.const 1032)))
    (local.set $c (i32.load (i32.const 1036)))
    (local.set $d (i32.load (i32.const 1040)))
    block $done
    block $f16
    block $f15
    block $f14
    block $f13
    block $f12
    block $f11
    block $f10
    block $f9
    block $f8
    block $f7
    block $f6
    block $f5
    block $f4
    block $f3
    block $f2
    block $f1
    block $f0
      (br_table $f0 $f1 $f2 $f3 $f4 $f5 $f6 $f7 $f8 $f9 $f10 $f11 $f12 $f13 $f14 $f15 $f16 $done (i32.load (i32.const 1024)))
    end
      (local.set $e (call $sched_yield))
      (br $done)
    end
      (call $proc_exit (local.get $a))
      (br $done)
    end
      (local.set $e (call $args_get (local.get $a) (local.get $b)))
      (br $done)
    end
      (local.set $e (call $args_sizes_get (local.get $a) (local.get $b)))
      (br $done)
    end
      (local.set $e (call $clock_time_get (local.get $a) (i64.extend_i32_u (local.get $b)) (local.get $c)))
      (br $done)
    end
      (local.set $e (call $clock_res_get (local.get $a) (local.get $b)))
      (br $done)
    end
      (local.set $e (call $environ_get (local.get $a) (local.get $b)))
      (br $done)
    end
      (local.set $e (call $environ_sizes_get (local.get $a) (local.get $b)))
      (br $done)
    end
      (local.set $e (call $fd_write (local.get $a) (local.get $b) (local.get $c) (local.get $d)))
      (br $done)
    end
      (local.set $e (call $fd_read (local.get $a) (local.get $b) (local.get $c) (local.get $d)))
      (br $done)
    end
      (local.set $e (call $fd_close (local.get $a)))
      (br $done)
    end
      (local.set $e (call $fd_fdstat_get (local.get $a) (local.get $b)))
      (br $done)
    end
      (local.set $e (call $fd_fdstat_set_flags (local.get $a) (local.get $b)))
      (br $done)
    end
      (local.set $e (call $fd_prestat_get (local.get $a) (local.get $b)))
      (br $done)
    end
      (local.set $e (call $fd_prestat_dir_name (local.get $a) (local.get $b) (local.get $c)))
      (br $done)
    end
      (local.set $e (call $random_get (local.get $a) (local.get $b)))
      (br $done)
    end
      (local.set $e (call $poll_oneoff (local.get $a) (local.get $b) (local.get $c) (local.get $d)))
      (br $done)
    end
    (i32.store (i32.const 1024) (local.get $e))
    (i64.or (i64.shl (i64.const 1024) (i64.const 32)) (i64.extend_i32_u (local.get $len))))
)
