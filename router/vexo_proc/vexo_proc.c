// SPDX-License-Identifier: MIT
/*
 * The vendor kernel's own /proc files, as a small module for the emulated
 * router:
 *
 *   /proc/load_default  the reset button's request: "0\n" or "1\n". Writing
 *                       a number (as the reset-button stand-in does) sets it.
 *   /proc/vexo_usbmon   the USB traffic counter, a decimal number. Writing a
 *                       number sets it; the usbmon feeder in the image writes
 *                       the USB disks' I/O statistics into it.
 *
 * Both read as a number and a newline, like the vendor's files; writes need
 * root (mode 0644).
 */
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/proc_fs.h>
#include <linux/seq_file.h>
#include <linux/uaccess.h>

static atomic64_t load_default = ATOMIC64_INIT(0);
static atomic64_t usbmon_counter = ATOMIC64_INIT(0);

static int value_show(struct seq_file *m, void *v)
{
	atomic64_t *value = m->private;

	seq_printf(m, "%llu\n", (unsigned long long)atomic64_read(value));
	return 0;
}

static int value_open(struct inode *inode, struct file *file)
{
	return single_open(file, value_show, pde_data(inode));
}

static ssize_t value_write(struct file *file, const char __user *buf, size_t count,
			   loff_t *ppos)
{
	atomic64_t *value = pde_data(file_inode(file));
	unsigned long long number;
	int rc = kstrtoull_from_user(buf, count, 10, &number);

	if (rc)
		return rc;
	atomic64_set(value, number);
	return count;
}

static const struct proc_ops value_ops = {
	.proc_open = value_open,
	.proc_read = seq_read,
	.proc_lseek = seq_lseek,
	.proc_release = single_release,
	.proc_write = value_write,
};

static int __init vexo_proc_init(void)
{
	if (!proc_create_data("load_default", 0644, NULL, &value_ops, &load_default))
		return -ENOMEM;
	if (!proc_create_data("vexo_usbmon", 0644, NULL, &value_ops, &usbmon_counter)) {
		remove_proc_entry("load_default", NULL);
		return -ENOMEM;
	}
	return 0;
}

static void __exit vexo_proc_exit(void)
{
	remove_proc_entry("vexo_usbmon", NULL);
	remove_proc_entry("load_default", NULL);
}

module_init(vexo_proc_init);
module_exit(vexo_proc_exit);
MODULE_DESCRIPTION("Vendor /proc files of the emulated router");
MODULE_LICENSE("Dual MIT/GPL");
