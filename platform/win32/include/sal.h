// Source annotations of the Windows headers, the whole SAL 2 family, as empty
// macros: programs written with them build here unchanged, and nothing
// checks them. Each takes the arguments it takes on Windows, so a misspelt
// or miscounted annotation still stops the build.
#pragma once

// ---------------------------------------------------------------------------
// Parameters: input, output, input and output.
#define _In_
#define _In_opt_
#define _In_z_
#define _In_opt_z_
// The argument is dropped without being evaluated or looked up, so it may name a parameter
// declared later in the same list. The parentheses are part of the use: written without them, the
// name is not replaced and stays in the declaration as an unknown word. Sizes here count elements,
// so for a WCHAR buffer of 10 characters the size is 10.
#define _In_reads_(size)
#define _In_reads_opt_(size)
// The bytes forms count bytes whatever the pointer's type: the same 10 WCHARs are 20 here. They
// suit void pointers, which have no element size.
#define _In_reads_bytes_(size)
#define _In_reads_bytes_opt_(size)
#define _In_reads_z_(size)
#define _In_reads_opt_z_(size)
// Reading ends at the terminator or at size elements, whichever comes first, so a full buffer
// needs no terminator.
#define _In_reads_or_z_(size)
#define _In_reads_or_z_opt_(size)
// The argument is a pointer just past the last element, for functions that take a begin and end
// pair instead of a count.
#define _In_reads_to_ptr_(pointer)
#define _In_reads_to_ptr_opt_(pointer)
#define _In_reads_to_ptr_z_(pointer)
#define _In_reads_to_ptr_opt_z_(pointer)
#define _In_NLS_string_(size)

#define _Out_
#define _Out_opt_
// States the room the caller provides; it does not promise that all of it is filled.
#define _Out_writes_(size)
#define _Out_writes_opt_(size)
#define _Out_writes_bytes_(size)
#define _Out_writes_bytes_opt_(size)
#define _Out_writes_z_(size)
#define _Out_writes_opt_z_(size)
// Size is the capacity on entry and count the part that is valid on return. Count may therefore
// name an output, such as *written, which has no value yet at the call.
#define _Out_writes_to_(size, count)
#define _Out_writes_to_opt_(size, count)
// Promises that the whole buffer is filled, where _Out_writes_ leaves open how much was written.
#define _Out_writes_all_(size)
#define _Out_writes_all_opt_(size)
#define _Out_writes_bytes_to_(size, count)
#define _Out_writes_bytes_to_opt_(size, count)
#define _Out_writes_bytes_all_(size)
#define _Out_writes_bytes_all_opt_(size)
#define _Out_writes_to_ptr_(pointer)
#define _Out_writes_to_ptr_opt_(pointer)
#define _Out_writes_to_ptr_z_(pointer)
#define _Out_writes_to_ptr_opt_z_(pointer)

#define _Inout_
#define _Inout_opt_
#define _Inout_z_
#define _Inout_opt_z_
// The buffer is read and written, so the caller must initialize it before the call, unlike for the
// _Out_ forms.
#define _Inout_updates_(size)
#define _Inout_updates_opt_(size)
#define _Inout_updates_z_(size)
#define _Inout_updates_opt_z_(size)
// All of size may be written, but just the first count elements are valid both before and after
// the call.
#define _Inout_updates_to_(size, count)
#define _Inout_updates_to_opt_(size, count)
#define _Inout_updates_all_(size)
#define _Inout_updates_all_opt_(size)
#define _Inout_updates_bytes_(size)
#define _Inout_updates_bytes_opt_(size)
#define _Inout_updates_bytes_to_(size, count)
#define _Inout_updates_bytes_to_opt_(size, count)
#define _Inout_updates_bytes_all_(size)
#define _Inout_updates_bytes_all_opt_(size)

// ---------------------------------------------------------------------------
// Parameters that receive a pointer or a reference.
#define _Outptr_
#define _Outptr_opt_
#define _Outptr_result_maybenull_
#define _Outptr_opt_result_maybenull_
#define _Outptr_result_z_
#define _Outptr_opt_result_z_
#define _Outptr_result_maybenull_z_
#define _Outptr_opt_result_maybenull_z_
#define _Outptr_result_nullonfailure_
#define _Outptr_opt_result_nullonfailure_
// The size describes the buffer that the returned pointer leads to, not the pointer parameter
// itself. In the names that follow, opt before result allows a null parameter and maybenull allows
// a null result.
#define _Outptr_result_buffer_(size)
#define _Outptr_opt_result_buffer_(size)
#define _Outptr_result_buffer_to_(size, count)
#define _Outptr_opt_result_buffer_to_(size, count)
#define _Outptr_result_buffer_all_(size)
#define _Outptr_opt_result_buffer_all_(size)
#define _Outptr_result_buffer_maybenull_(size)
#define _Outptr_opt_result_buffer_maybenull_(size)
#define _Outptr_result_buffer_to_maybenull_(size, count)
#define _Outptr_opt_result_buffer_to_maybenull_(size, count)
#define _Outptr_result_buffer_all_maybenull_(size)
#define _Outptr_opt_result_buffer_all_maybenull_(size)
// As with the input forms, bytebuffer sizes are in bytes and buffer sizes in elements.
#define _Outptr_result_bytebuffer_(size)
#define _Outptr_opt_result_bytebuffer_(size)
#define _Outptr_result_bytebuffer_to_(size, count)
#define _Outptr_opt_result_bytebuffer_to_(size, count)
#define _Outptr_result_bytebuffer_all_(size)
#define _Outptr_opt_result_bytebuffer_all_(size)
#define _Outptr_result_bytebuffer_maybenull_(size)
#define _Outptr_opt_result_bytebuffer_maybenull_(size)
#define _Outptr_result_bytebuffer_to_maybenull_(size, count)
#define _Outptr_opt_result_bytebuffer_to_maybenull_(size, count)
#define _Outptr_result_bytebuffer_all_maybenull_(size)
#define _Outptr_opt_result_bytebuffer_all_maybenull_(size)
#define _COM_Outptr_
#define _COM_Outptr_opt_
#define _COM_Outptr_result_maybenull_
#define _COM_Outptr_opt_result_maybenull_

#define _Outref_
#define _Outref_result_maybenull_
#define _Outref_result_nullonfailure_
// For C++ reference parameters, which cannot be null, so this group has no opt forms.
#define _Outref_result_buffer_(size)
#define _Outref_result_buffer_to_(size, count)
#define _Outref_result_buffer_all_(size)
#define _Outref_result_buffer_maybenull_(size)
#define _Outref_result_buffer_to_maybenull_(size, count)
#define _Outref_result_buffer_all_maybenull_(size)
#define _Outref_result_bytebuffer_(size)
#define _Outref_result_bytebuffer_to_(size, count)
#define _Outref_result_bytebuffer_all_(size)
#define _Outref_result_bytebuffer_maybenull_(size)
#define _Outref_result_bytebuffer_to_maybenull_(size, count)
#define _Outref_result_bytebuffer_all_maybenull_(size)
#define _Result_nullonfailure_
#define _Result_zeroonfailure_

#define _Deref_out_
#define _Deref_out_opt_
#define _Deref_opt_out_
#define _Deref_opt_out_opt_
#define _Deref_out_z_
// The range applies to the value pointed to, not to the pointer. Both ends are inclusive.
#define _Deref_out_range_(low, high)
#define _Deref_in_range_(low, high)
#define _Deref_inout_range_(low, high)
#define _Deref_ret_range_(low, high)

// ---------------------------------------------------------------------------
// Return values.
#define _Ret_z_
#define _Ret_maybenull_z_
#define _Ret_notnull_
#define _Ret_maybenull_
#define _Ret_null_
#define _Ret_valid_
// Describes the buffer behind the returned pointer, and stands before the function's return type.
#define _Ret_writes_(size)
#define _Ret_writes_bytes_(size)
#define _Ret_writes_z_(size)
#define _Ret_writes_to_(size, count)
#define _Ret_writes_bytes_to_(size, count)
#define _Ret_writes_maybenull_(size)
#define _Ret_writes_maybenull_z_(size)
#define _Ret_writes_bytes_maybenull_(size)
#define _Ret_writes_to_maybenull_(size, count)
#define _Ret_writes_bytes_to_maybenull_(size, count)
// Bounds the returned value itself, with both ends included.
#define _Ret_range_(low, high)
#define _Must_inspect_result_
#define _Check_return_

// ---------------------------------------------------------------------------
// Preconditions and postconditions, and the properties they state.
#define _Pre_z_
#define _Pre_valid_
#define _Pre_opt_valid_
#define _Pre_invalid_
#define _Pre_unknown_
#define _Pre_notnull_
#define _Pre_maybenull_
#define _Pre_null_
#define _Pre_defensive_
// Readable size is what already holds valid data, writable size what may be stored to; a fresh
// buffer has the second without the first.
#define _Pre_readable_size_(size)
#define _Pre_writable_size_(size)
#define _Pre_readable_byte_size_(size)
#define _Pre_writable_byte_size_(size)
#define _Pre_equal_to_(expression)
#define _Pre_satisfies_(expression)
#define _Post_z_
#define _Post_maybez_
#define _Post_valid_
#define _Post_invalid_
#define _Post_ptr_invalid_
#define _Post_notnull_
#define _Post_maybenull_
#define _Post_null_
#define _Post_defensive_
// The same properties as they hold on return, so the expression can refer to results of the call.
#define _Post_readable_size_(size)
#define _Post_writable_size_(size)
#define _Post_readable_byte_size_(size)
#define _Post_writable_byte_size_(size)
#define _Post_equal_to_(expression)
#define _Post_satisfies_(expression)
#define _Post_equals_last_error_
#define _Prepost_z_
#define _Deref_pre_z_
#define _Deref_pre_valid_
#define _Deref_pre_invalid_
#define _Deref_pre_notnull_
#define _Deref_pre_maybenull_
#define _Deref_pre_null_
#define _Deref_pre_readonly_
#define _Deref_pre_writeonly_
#define _Deref_post_z_
#define _Deref_post_valid_
#define _Deref_post_notnull_
#define _Deref_post_maybenull_
#define _Deref_post_null_
#define _Deref_prepost_z_

#define _Null_
#define _Notnull_
#define _Maybenull_
#define _Valid_
#define _Notvalid_
#define _Maybevalid_
#define _Const_
#define _Literal_
#define _Notliteral_
#define _Notref_
#define _Points_to_data_
#define _Reserved_
#define _Frees_ptr_
#define _Frees_ptr_opt_
#define _Null_terminated_
#define _NullNull_terminated_
// These name a property without saying when it holds, so they are usually wrapped in an annotation
// that gives the time or the target.
#define _Readable_bytes_(size)
#define _Readable_elements_(size)
#define _Writable_bytes_(size)
#define _Writable_elements_(size)
#define _In_range_(low, high)
#define _Out_range_(low, high)
// The argument is itself a list of annotations. It is discarded before being expanded, so names
// nested in it are not looked up; the same goes for the other macros here that take annotations.
#define _In_defensive_(annotations)
#define _Out_defensive_(annotations)
#define _Inout_defensive_(annotations)
#define _Satisfies_(expression)
#define _Unchanged_(expression)
#define _Strict_type_match_
#define _Enum_is_bitflag_

// Format strings.
#define _Printf_format_string_
#define _Scanf_format_string_
#define _Scanf_s_format_string_
// The count is the position of the format string among the parameters.
#define _Printf_format_string_params_(count)
#define _Scanf_format_string_params_(count)
#define _Scanf_s_format_string_params_(count)

// ---------------------------------------------------------------------------
// Structures and their fields.
#define _Field_size_(size)
// The size usually names another member of the same structure, which may be declared after the
// pointer because the text vanishes.
#define _Field_size_opt_(size)
#define _Field_size_bytes_(size)
#define _Field_size_bytes_opt_(size)
// Size is the allocated room and count the part in use, the pair to choose for a growing array.
#define _Field_size_part_(size, count)
#define _Field_size_part_opt_(size, count)
#define _Field_size_bytes_part_(size, count)
#define _Field_size_bytes_part_opt_(size, count)
// The full forms say that every element is in use, so one number serves as both room and count.
#define _Field_size_full_(size)
#define _Field_size_full_opt_(size)
#define _Field_size_bytes_full_(size)
#define _Field_size_bytes_full_opt_(size)
#define _Field_z_
#define _Field_range_(low, high)
// For a structure with a variable tail, such as one ending in an array of one element: the true
// size comes from a member, not from sizeof.
#define _Struct_size_bytes_(size)

// ---------------------------------------------------------------------------
// Function behaviour, and when and where an annotation applies.
#define _Success_(expression)
// Placed on a typedef, it gives each function returning that type the same test of success.
#define _Return_type_success_(expression)
#define _On_failure_(annotations)
#define _Always_(annotations)
// A comma outside parentheses separates macro arguments, so a condition containing one must be put
// in parentheses. Commas inside a nested annotation's own parentheses do no harm.
#define _When_(expression, annotations)
#define _At_(target, annotations)
// The iterator is a name that is declared nowhere; it stands for each index below bound, and
// disappears with the rest of the text.
#define _At_buffer_(target, iterator, bound, annotations)
#define _Group_(annotations)
#define _Use_decl_annotations_
#define _Function_class_(name)
#define _Called_from_function_class_(name)
#define _Raises_SEH_exception_
#define _Maybe_raises_SEH_exception_
#define _Analysis_noreturn_
#define _Analysis_mode_(mode)
// The expression is never evaluated, so it must have no side effect the program needs. A use
// followed by a semicolon leaves an empty statement.
#define _Analysis_assume_(expression)
#define _Analysis_assume_nullterminated_(pointer)

// Names used inside annotations.
#define _Curr_
// Means the value on entry, for use in a postcondition that compares it with the value on return.
#define _Old_(expression)
// Parameters are numbered from 1, for places where they have no name to refer to.
#define _Param_(number)
#define _Inexpressible_(expression)
#define _String_length_(pointer)
#define _Nullterm_length_(pointer)

// ---------------------------------------------------------------------------
// Locks and shared data.
#define _Acquires_lock_(lock)
// States that the function returns with the lock held, so the caller has to release it.
#define _Acquires_exclusive_lock_(lock)
#define _Acquires_shared_lock_(lock)
#define _Acquires_nonreentrant_lock_(lock)
#define _Releases_lock_(lock)
#define _Releases_exclusive_lock_(lock)
#define _Releases_shared_lock_(lock)
#define _Releases_nonreentrant_lock_(lock)
// The caller must hold the lock before the call, and still holds it afterwards.
#define _Requires_lock_held_(lock)
#define _Requires_lock_not_held_(lock)
#define _Requires_exclusive_lock_held_(lock)
#define _Requires_shared_lock_held_(lock)
#define _Requires_no_locks_held_
// Used as a declaration at file scope. The level's name is not declared by it, so it can appear
// inside other annotations but not in code.
#define _Create_lock_level_(level)
#define _Has_lock_kind_(kind)
#define _Has_lock_level_(level)
// The lock at the first level is to be taken before one at the second.
#define _Lock_level_order_(first, second)
#define _Post_same_lock_(first, second)
// Goes on the data rather than on a function, and covers reads and writes; the write form below
// leaves reads free.
#define _Guarded_by_(lock)
#define _Write_guarded_by_(lock)
#define _Interlocked_
#define _Interlocked_operand_
#define _Benign_race_begin_
#define _Benign_race_end_
#define _No_competing_thread_
#define _No_competing_thread_begin_
#define _No_competing_thread_end_
// These stand in function bodies as statements and neither take nor release a lock; the real calls
// must still be there.
#define _Analysis_assume_lock_acquired_(lock)
#define _Analysis_assume_lock_released_(lock)
#define _Analysis_assume_lock_held_(lock)
#define _Analysis_assume_lock_not_held_(lock)
#define _Analysis_assume_same_lock_(first, second)
#define _Analysis_suppress_lock_checking_(lock)
#define _Function_ignore_lock_checking_(lock)
#define _Lock_kind_mutex_
#define _Lock_kind_event_
#define _Lock_kind_semaphore_
#define _Lock_kind_spin_lock_
#define _Lock_kind_critical_section_
#define _Global_cancel_spin_lock_
#define _Global_critical_region_
#define _Global_interlock_
#define _Global_priority_region_
