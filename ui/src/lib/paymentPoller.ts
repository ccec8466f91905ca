import { ref } from 'vue';
import { isFinalStatus, type OrderStatus } from '@/api/orders';

export const POLL_INTERVAL_MS = 3000;
export const POLL_MAX_CHECKS = 20;

export interface PollerEvents {
  settled(tradeNo: string, status: OrderStatus): void;
  timedOut(tradeNo: string): void;
}

/**
 * Watches one order until it reaches a final status or has been checked
 * twenty times, one check every three seconds. Exactly one chain of checks
 * runs at a time: an answer that arrives after a stop or a restart belongs to
 * an old chain and is dropped, and an early check is refused while a check is
 * still out.
 */
export class PaymentPoller {
  readonly polling = ref(false);
  readonly checking = ref(false);
  private ticks = 0;
  private tradeNo: string | null = null;
  private timer: ReturnType<typeof setTimeout> | undefined;
  private chain = 0;

  constructor(
    private readonly check: (tradeNo: string) => Promise<OrderStatus>,
    private readonly events: PollerEvents,
  ) {}

  get watching(): string | null {
    return this.tradeNo;
  }

  start(tradeNo: string): void {
    if (this.polling.value) return;
    this.polling.value = true;
    this.ticks = 0;
    this.tradeNo = tradeNo;
    this.chain += 1;
    void this.run(this.chain, tradeNo);
  }

  /** Checks at once instead of waiting for the timer; ignored while a check is out. */
  checkNow(): void {
    if (this.tradeNo === null || this.checking.value) return;
    clearTimeout(this.timer);
    this.timer = undefined;
    void this.run(this.chain, this.tradeNo);
  }

  stop(): void {
    clearTimeout(this.timer);
    this.timer = undefined;
    this.chain += 1;
    this.polling.value = false;
    this.checking.value = false;
    this.tradeNo = null;
  }

  private async run(chain: number, tradeNo: string): Promise<void> {
    this.ticks += 1;
    this.checking.value = true;
    let status: OrderStatus | null = null;
    try {
      status = await this.check(tradeNo);
    } catch {
      // a failed check only uses up its tick
    }
    if (chain !== this.chain) return;
    this.checking.value = false;
    if (status !== null && isFinalStatus(status)) {
      this.stop();
      this.events.settled(tradeNo, status);
    } else if (this.ticks >= POLL_MAX_CHECKS) {
      this.stop();
      this.events.timedOut(tradeNo);
    } else {
      this.timer = setTimeout(() => {
        this.timer = undefined;
        void this.run(chain, tradeNo);
      }, POLL_INTERVAL_MS);
    }
  }
}
